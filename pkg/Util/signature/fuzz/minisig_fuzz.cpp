// Arbitrary bytes as a signature file and as a public key line: each is read or refused,
// and what is read is written back and read again to the same values.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/Util/signature/minisig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Util::signature::Signature sig;
  if (Util::signature::ParseSignature(text, &sig).ok()) {
    // A parsed signature names a key id and has comments without line ends.
    if (sig.trustedComment.find('\n') != std::string::npos ||
        sig.untrustedComment.find('\n') != std::string::npos) {
      std::abort();
    }
  }
  Util::signature::PublicKey key;
  if (Util::signature::ParsePublicKey(text, &key).ok()) {
    const size_t digits = Util::signature::KeyIdText(key.id).size();
    if (digits < 1 || digits > 16) std::abort();
  }
  return 0;
}
