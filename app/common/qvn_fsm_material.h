#ifndef QVN_FSM_MATERIAL_H
#define QVN_FSM_MATERIAL_H

// Key material shared by the handlers that receive or generate key images
// and recipes: the peer-add handshake, groups and the forward set-up.

#include <string>

#include "qvn.h"
#include "qvn_si.h"

class QvanPDU;

namespace qvn_material {

// Reports to the chat on which the event arrived, with the event's seqno.
void notify(SystemInstance& si, const EventPayload* payload, qvn_app_status_t code,
            const std::string& bytes);

// A name a peer chose becomes a file inside a chat's folder: it must be one
// plain name that cannot point anywhere else.
bool isPlainFileName(const std::string& name);

// home + "chats/<chatId>/<leaf>/".
std::string chatDirectory(SystemInstance& si, int chatId, const char* leaf);

// Creates `dir` (private) and logs whether it was created; on failure logs
// "Unable to create %s" and, when `payload` is set, reports a failure.
[[nodiscard]] bool ensureDirectory(SystemInstance& si, const EventPayload* payload,
                                   const std::string& dir);

// Decodes the event's PDU and refuses one that carries more images or
// recipes than any engine sends in a PDU of its type (a forward set-up: one
// recipe and its two images; otherwise one batch), so an oversized PDU is
// refused whole before anything is written. A refusal is logged and reported.
[[nodiscard]] bool decodePdu(SystemInstance& si, const EventPayload* payload, QvanPDU& pdu);

// Which images a received recipe may name.
enum class RecipeImages {
  kSamePdu,              // only images carried by the same PDU
  kSamePduOrReceived,    // also images this chat received before
};

// Every image name must be a plain file name, and every recipe must name
// images the chat will hold. Checked before anything is written, so a refused
// PDU leaves no trace; a refusal is logged and reported.
[[nodiscard]] bool checkPeerNames(SystemInstance& si, const EventPayload* payload,
                                  const QvanPDU& pdu, RecipeImages allowed);

// Image and recipe names are unique per engine only to the second, so a PDU
// that brings another engine's material into a chat may reuse a name the
// chat already holds. Material already held under that name must be the
// same (image bytes; recipe texts), or the PDU is refused before anything is
// written; the refusal is logged and reported. Call after checkPeerNames.
[[nodiscard]] bool checkNameClashes(SystemInstance& si, const EventPayload* payload,
                                    const QvanPDU& pdu);

// Writes the PDU's images into the chat's received folder, then records the
// images and recipes as received material. Rows are added only when every
// image is on disk, so no recipe row names a missing image. A failure is
// reported.
[[nodiscard]] bool storeReceivedMaterial(SystemInstance& si, const EventPayload* payload,
                                         const QvanPDU& pdu);

// The two halves of storeReceivedMaterial, for a caller that records the chat
// itself only once the images are on disk. Writing reports its failure;
// recording tells whether every row was written and reports when not.
[[nodiscard]] bool writeReceivedImages(SystemInstance& si, const EventPayload* payload,
                                       const QvanPDU& pdu);
[[nodiscard]] bool recordReceivedMaterial(SystemInstance& si, const EventPayload* payload,
                                          const QvanPDU& pdu);

// Adds the image at `path` to the PDU's image collection.
void addImage(SystemInstance& si, QvanPDU& pdu, const std::string& path);

// Whether a key-material row that the store fails to write fails the whole
// operation. The handshake goes on regardless; a group is announced only with
// every row stored.
enum class RowWrites {
  kUnchecked,
  kRequired,
};

// True when an image that a batch of `epoch` may be named is already in the
// chat's sent folder; logs the refusal. A new batch must never replace a
// key image the chat's files are keyed with.
[[nodiscard]] bool batchNamesTaken(SystemInstance& si, int chatId, const std::string& epoch);

// Draws this side's images and two recipes for `chatId`, records them as
// sent material and adds them to `pdu`; `name` goes into the recipes' texts
// and `epoch` names the images and the recipes alike. A batch whose names
// are taken is refused. Failures are logged; when `payload` is set they are
// also reported.
[[nodiscard]] bool generateOwnMaterial(SystemInstance& si, const EventPayload* payload,
                                       int chatId, const std::string& name,
                                       const std::string& epoch, QvanPDU& pdu,
                                       RowWrites rows = RowWrites::kUnchecked);

}  // namespace qvn_material

#endif  // QVN_FSM_MATERIAL_H
