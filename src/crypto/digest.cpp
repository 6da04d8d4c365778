#include "src/crypto/digest.hpp"

#include <openssl/evp.h>

#include <exception>
#include <memory>

namespace vyn::crypto {
namespace {
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

const EVP_MD* digestForSize(int hashSize) {
  // Looked up once: a lookup by name per call costs more than hashing a short input.
  static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static const EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  switch (hashSize) {
    case 32: return sha256;
    case 48: return sha384;
    case 64: return sha512;
    default: return nullptr;
  }
}

bool digestParts(const EVP_MD* md, std::initializer_list<eth::BytesView> parts, uint8_t* out) {
  if (md == nullptr) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) return false;
  for (auto p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx.get(), out, &len) == 1;
}

std::array<uint8_t, 32> sha256Parts(std::initializer_list<eth::BytesView> parts) {
  std::array<uint8_t, 32> out{};
  // SHA-256 over memory cannot fail short of an allocation failure inside the library.
  if (!digestParts(digestForSize(32), parts, out.data())) std::terminate();
  return out;
}

}  // namespace vyn::crypto
