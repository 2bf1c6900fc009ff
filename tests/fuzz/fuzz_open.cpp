// Fuzz target: one ".qvn" container into the open path, as the owner's own
// (outgoing) file and as a file received from the peer, and into the
// forwarded-file opener, at the relay and at the forward recipient.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz_fixture.h"
#include "fuzz_workspace.h"
#include "qvn_si.h"

namespace {

constexpr const char* kContainerName = "in.qvn";

std::string inbox() { return qvn_fuzz::Workspace::get().work() + "/inbox"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SystemInstance::setNotificationSink(&qvn_fuzz::discardNotification);
  SystemInstance& si = SystemInstance::getInstance();
  qvn_fuzz::Workspace& workspace = qvn_fuzz::Workspace::get();
  bool created = false;
  if (!si.createPrivateDirectories(inbox(), created)) {
    std::fprintf(stderr, "fuzz_open: cannot create %s\n", inbox().c_str());
    return 1;
  }
  workspace.prepare(si, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SystemInstance& si = SystemInstance::getInstance();
  qvn_fuzz::Workspace& workspace = qvn_fuzz::Workspace::get();
  const std::string folder = inbox();
  {
    std::ofstream out(folder + "/" + kContainerName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  workspace.begin(si);
  (void)si.qvn_decrypt_a_file(qvn_fuzz::kPeerChat, folder, kContainerName, true);
  (void)si.qvn_decrypt_a_file(qvn_fuzz::kPeerChat, folder, kContainerName, false);
  // At the forward recipient the relay's chat; at the relay the chat the
  // file was forwarded into.
  (void)si.qvn_decrypt_a_forwarded_file(qvn_fuzz::kRelayChat, folder, kContainerName, false);
  (void)si.qvn_decrypt_a_forwarded_file(qvn_fuzz::kRecipientChat, folder, kContainerName, true);
  // The plain files written go with the rest of the input's traces.
  workspace.end(si);
  return 0;
}
