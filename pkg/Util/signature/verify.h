#pragma once

#include <string>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/signature/minisig.h"
#include "pkg/Util/zip/reader.h"

// Whether the archive is the one its vendor signed: its signature file checked with the
// keys the installer was built to trust, over the bytes of the one opened archive file
// that everything after reads, so what was checked is what is extracted.
namespace Util::signature {

// A key the installer trusts, and what it is, as the install log names it.
struct TrustedKey {
  PublicKey key;
  std::string label;
};

// The keys this build trusts (fixed when it was built; none in a developer build).
// Fails only when a built-in key is not a public key, which the build refuses first.
Error BuiltInKeys(std::vector<TrustedKey>* keys);

// What a valid signature told.
struct Verified {
  const TrustedKey* key = nullptr;
  std::string trustedComment;
};

// Checks `sig` against the bytes of `file` (all of them, as it was opened) with the key
// among `keys` whose id it names: the signature of the file's BLAKE2b-512 hash, then the
// global signature of the trusted comment. The error says which failed.
Error Verify(const zip::ArchiveFile& file, const Signature& sig,
             const std::vector<TrustedKey>& keys, Verified* out);

// The signature file of the archive at `archivePath`: the same name with ".minisig".
std::string SignatureFileOf(const std::string& archivePath);

// The whole check of the opened `archive`: its signature file (a regular file with one
// name under directories only root or the operator can change, as the archive), parsed,
// then Verify. Every refusal names the archive and the signature file.
Error CheckArchive(const zip::ArchiveFile& archive, const std::vector<TrustedKey>& keys,
                   Verified* out);

}  // namespace Util::signature
