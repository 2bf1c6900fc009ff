#ifndef QVN_FSM_H
#define QVN_FSM_H

#include "qvn.h"
#include "qvn_errcode.h"
#include "qvn_si.h"

class QvanPDU;

// One cell of the state machine: returns the engine's next state.
typedef qvn_states_t (*event_handler)(qvn_states_t state, qvn_events_t event, SystemInstance& si,
                                      EventPayload* payload, qvn_status_t* status);

// Indexed by state, then event; a null cell means the event is refused in
// that state. Filled once by initialize_transitions and read-only afterwards.
extern event_handler transitions[QVN_STATE_LAST][QVN_EVENT_LAST];

void initialize_transitions();

// Runs one event through the table on the worker thread.
qvn_status_t step_state(EventPayload* payload);

qvn_status_t qvn_system_deinit();

// ---- Table handlers ----
qvn_states_t qvn_cb_parse_received_pdu(qvn_states_t state, qvn_events_t event, SystemInstance& si,
                                       EventPayload* payload, qvn_status_t* status);
qvn_states_t qvn_cb_deinit(qvn_states_t state, qvn_events_t event, SystemInstance& si,
                           EventPayload* payload, qvn_status_t* status);
qvn_states_t qvn_cb_create_vault(qvn_states_t state, qvn_events_t event, SystemInstance& si,
                                 EventPayload* payload, qvn_status_t* status);
qvn_states_t qvn_cb_add_new_peer(qvn_states_t state, qvn_events_t event, SystemInstance& si,
                                 EventPayload* payload, qvn_status_t* status);

// ---- Peer-add handshake (called by the dispatcher) ----
void qvn_cb_peer_received_add_request(SystemInstance& si, EventPayload* payload);
void qvn_cb_peer_received_add_request_existing_peer(SystemInstance& si, EventPayload* payload);
// True only when the peer's key material was stored: the dispatcher completes
// the handshake only then, so a chat never becomes protected without it.
[[nodiscard]] bool qvn_cb_received_peer_add_accepted(SystemInstance& si, EventPayload* payload);

// SPLITKEYS-HANDLERS
// ---- Split-key exchange and chat deletion (called by the dispatcher) ----
void qvn_cb_peer_otsp_splitkeys(SystemInstance& si, EventPayload* payload);
void qvn_cb_delete_chat(SystemInstance& si, EventPayload* payload);
void qvn_cb_peer_received_splitkeys_request(SystemInstance& si, EventPayload* payload, QvanPDU* pdu);
void qvn_cb_peer_received_splitkeys_response(SystemInstance& si, EventPayload* payload, QvanPDU* pdu);
void qvn_cb_peer_received_splitkeys_deleted(SystemInstance& si, EventPayload* payload, QvanPDU* pdu);
// Serves both the revocation (type 7) and its undoing (type 23).
void qvn_cb_peer_received_splitkeys_revoked(SystemInstance& si, EventPayload* payload, QvanPDU* pdu);
void qvn_cb_peer_forwarded_splitkeys_revoked(SystemInstance& si, EventPayload* payload, QvanPDU* pdu);
// END SPLITKEYS-HANDLERS

// FORWARD-HANDLERS
// ---- Forwarding relay between owner, relay and forward recipient ----
// At the forward recipient: the relay's set-up of a forwarded file. True only
// when the key material (if any came) and the file's record were stored: the
// dispatcher marks the chat protected only then.
[[nodiscard]] bool qvn_cb_received_forward_peer_add_accepted(SystemInstance& si,
                                                             EventPayload* payload);
// At the relay: the forward recipient's request, passed up to the owner.
void qvn_cb_received_forward_sk_request(SystemInstance& si, EventPayload* payload);
// At the owner: the relayed request, answered at once or left to the owner.
void qvn_cb_received_relay_forward_sk_request(SystemInstance& si, EventPayload* payload,
                                              QvanPDU* qvanPdu);
// At the relay: the owner's grant and refusal, passed down to the recipient.
void qvn_cb_received_relay_back_forward_sk_request(SystemInstance& si, EventPayload* payload);
void qvn_cb_owner_relay_forward_blocked(SystemInstance& si, EventPayload* payload);
// At the forward recipient: the owner's grant and refusal, as relayed.
void qvn_cb_received_relay_back_forward_sk_response(SystemInstance& si, EventPayload* payload);
void qvn_cb_relay_recipient_forward_blocked(SystemInstance& si, EventPayload* payload);
// END FORWARD-HANDLERS

#endif  // QVN_FSM_H
