/*
 * Decides whether an opened archive was signed by one of the given keys. CheckArchive looks for
 * the signature file beside the archive, reads and parses it, and passes the result to Verify,
 * which picks the key by id, hashes the archive and checks two signatures: the one over the hash,
 * then the one over the trusted comment. The first failure ends the check, and CheckArchive adds
 * both paths to its message. The output is filled only after both signatures have passed.
 */
#include "pkg/Util/signature/verify.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "pkg/Util/base/trust.h"
#include "pkg/Util/base/utf8_path.h"

namespace Util::signature {
namespace {

constexpr size_t kChunk = 1 << 20;

std::string keyList(const std::vector<TrustedKey>& keys) {
  std::string list;
  for (const TrustedKey& k : keys) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{} ({})", KeyIdText(k.key.id), k.label);
  }
  return list;
}

// Reads in chunks, so memory use does not grow with the archive. The 64-byte output length is
// itself an input to BLAKE2b, so init and final must be given the same size; the null key makes it
// the plain, unkeyed hash.
Error hashFile(const zip::ArchiveFile& file,
               std::array<uint8_t, crypto_generichash_BYTES_MAX>* hash) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, hash->size());
  std::vector<uint8_t> buf(kChunk);
  uint64_t offset = 0;
  while (offset < file.size()) {
    size_t got = 0;
    if (auto err = file.ReadAt(buf.data(), buf.size(), offset, &got)) return err;
    // Without this, a file that became shorter after it was opened would keep the loop here
    // forever, as the offset would no longer advance.
    if (got == 0) {
      return Errorf("read {}: the file ended at byte {} of {}", file.path(), offset, file.size());
    }
    crypto_generichash_update(&state, buf.data(), got);
    offset += got;
  }
  crypto_generichash_final(&state, hash->data(), hash->size());
  return {};
}

// The signature file's text, read from what was opened: at most a little more than a
// signature file may be, so that a huge file is refused without being read.
Error readSignatureFile(const std::string& path, std::string* text) {
  if (auto err = trust::CheckChain(path, trust::Target::ExistingFile)) return err;
  zip::ArchiveFile file;
  if (auto err = file.Open(path)) return err;
  // The extra byte lets ParseSignature see that a file is too large: one of 10 MB arrives as 8193
  // bytes and is refused, while a cut at 8192 would pass the size check.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(file.size(), kMaxSignatureFileSize + 1));
  std::vector<uint8_t> buf(n);
  size_t got = 0;
  if (auto err = file.ReadAt(buf.data(), n, 0, &got)) return err;
  text->assign(reinterpret_cast<const char*>(buf.data()), got);
  return {};
}

}  // namespace

Error Verify(const zip::ArchiveFile& file, const Signature& sig,
             const std::vector<TrustedKey>& keys, Verified* out) {
  // Returns 1 when the library is already initialized, so only a negative value is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return Error::New("the cryptography library could not start");
  // The id only selects a key and proves nothing by itself; the key bytes come from the caller's
  // list, not from the signature file. If two keys share an id, only the first is tried.
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const TrustedKey& k) { return k.key.id == sig.keyId; });
  if (key == keys.end()) {
    return Errorf("signed with key {}, which this installer does not trust (it trusts {})",
                  KeyIdText(sig.keyId), keyList(keys));
  }
  std::array<uint8_t, crypto_generichash_BYTES_MAX> hash;
  if (auto err = hashFile(file, &hash)) return err;
  if (crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(),
                                  key->key.key.data()) != 0) {
    return Error::New(
        "the signature does not match the archive: the archive was changed after it was "
        "signed, or the signature is another file's");
  }
  // The signed message is the 64 signature bytes followed by the comment without its prefix or
  // line end: a comment of 32 characters gives 96 bytes. This binds the comment to this one
  // signature.
  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trustedComment.begin(), sig.trustedComment.end());
  if (crypto_sign_verify_detached(sig.globalSignature.data(), global.data(), global.size(),
                                  key->key.key.data()) != 0) {
    return Error::New(
        "the trusted comment does not match its signature: the comment was changed after "
        "signing");
  }
  // Points into the caller's vector, so that must outlive the result and not be changed meanwhile.
  out->key = &*key;
  out->trustedComment = sig.trustedComment;
  return {};
}

std::string SignatureFileOf(const std::string& archivePath) { return archivePath + ".minisig"; }

Error CheckArchive(const zip::ArchiveFile& archive, const std::vector<TrustedKey>& keys,
                   Verified* out) {
  const std::string sigPath = SignatureFileOf(archive.path());
  const auto refused = [&](const Error& err) {
    return Errorf("archive {}, signature file {}: {}", archive.path(), sigPath, err);
  };
  std::error_code ec;
  // Does not follow links, so a dangling link is not reported as an unsigned archive. Any status
  // error other than a missing file falls through to readSignatureFile, whose own checks then
  // decide.
  const auto st = std::filesystem::symlink_status(FsPath(sigPath), ec);
  if (st.type() == std::filesystem::file_type::not_found) {
    return refused(Error::New("the archive is not signed: there is no signature file"));
  }
  std::string text;
  if (auto err = readSignatureFile(sigPath, &text)) return refused(err);
  Signature sig;
  if (auto err = ParseSignature(text, &sig)) {
    return refused(Wrapf("not a signature file: {}", err));
  }
  if (auto err = Verify(archive, sig, keys, out)) return refused(err);
  return {};
}

}  // namespace Util::signature
