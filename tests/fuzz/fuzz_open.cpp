// Fuzz target: one ".qvn" container into the open path, as the owner's own
// (outgoing) file and as a file received from the peer; and into the
// forwarded-file opener, at the relay and at the forward recipient, once
// the engine has one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <type_traits>
#include <utility>

#include "fuzz_fixture.h"
#include "fuzz_workspace.h"
#include "qvn_si.h"

namespace {

constexpr const char* kContainerName = "in.qvn";

// FORWARDED-OPENER: compiled in as soon as SystemInstance declares
// qvn_decrypt_a_forwarded_file(chatId, fPath, fileName, outgoing, ...);
// until then this target opens direct containers only.
template <typename Engine, typename = void>
struct HasForwardedOpener : std::false_type {};
template <typename Engine>
struct HasForwardedOpener<Engine, std::void_t<decltype(std::declval<Engine&>().qvn_decrypt_a_forwarded_file(
                                      0, std::string(), std::string(), false))>> : std::true_type {};

template <typename Engine>
void openForwarded(Engine& engine, const std::string& folder) {
  if constexpr (HasForwardedOpener<Engine>::value) {
    // At the forward recipient the relay's chat, at the relay the chat the
    // file was forwarded into.
    (void)engine.qvn_decrypt_a_forwarded_file(qvn_fuzz::kRelayChat, folder, kContainerName, false);
    (void)engine.qvn_decrypt_a_forwarded_file(qvn_fuzz::kRecipientChat, folder, kContainerName,
                                              true);
  } else {
    (void)engine;
    (void)folder;
  }
}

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
  std::fprintf(stderr, "fuzz_open: forwarded-file opener %s\n",
               HasForwardedOpener<SystemInstance>::value ? "included" : "not in this engine yet");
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
  openForwarded(si, folder);
  // The plain files written go with the rest of the input's traces.
  workspace.end(si);
  return 0;
}
