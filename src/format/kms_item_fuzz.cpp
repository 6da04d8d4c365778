// KMS items as content nodes hand them back (a content's key record, a group's JWT-verifier configuration),
// and the target keys that callers name. The first byte picks the form of the rest:
//   0  an item text, read with a fixed KMS key (the cipher's checks refuse what the fuzzer makes up);
//   1  the plain text of an item, which the target encrypts for the KMS key before reading it back;
//   2  a key record's JSON, read directly: what reads writes back to JSON that reads the same;
//   3  a target public key text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "eth/crypto/secp256k1.hpp"
#include "src/client/concrypt/concrypt.hpp"
#include "src/crypto/secp_keys.hpp"
#include "src/format/kms_item.hpp"
#include "src/format/reencryption.hpp"

namespace format = vyn::format;
namespace concrypt = vyn::client::concrypt;

namespace {

const eth::PrivateKey& kmsKey() {
  static const eth::PrivateKey* k = new eth::PrivateKey(*eth::PrivateKey::fromHex(std::string(63, '0') + "7"));
  return *k;
}

vyn::errors::Result<eth::Bytes> ecdh(eth::BytesView point) { return vyn::crypto::EcdsaECDH(point, kmsKey()); }

template <class K>
void recordRoundTrip(std::string_view json) {
  K k;
  if (k.UnmarshalJSON(json)) return;
  (void)k.String();
  auto once = k.MarshalJSON();
  if (!once) return;
  K back;
  if (back.UnmarshalJSON(*once) || !(back == k)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)format::DecryptKMSConk(rest, ecdh);
      (void)format::DecryptJWTVerifierConfig(rest, ecdh);
      break;
    case 1: {
      static const eth::PublicKey pub = kmsKey().publicKey();
      auto item = format::KmsEncrypt(eth::asBytes(rest), eth::BytesView(pub.data(), pub.size()));
      if (!item) std::abort();
      auto plain = format::KmsDecrypt(*item, ecdh);
      if (rest.empty()) {  // an empty plain text is refused when read
        if (plain) std::abort();
        break;
      }
      if (!plain || eth::asString(*plain) != rest) std::abort();
      (void)format::DecryptKMSConk(*item, ecdh);
      auto cfg = format::DecryptJWTVerifierConfig("\"" + *item + "\"", ecdh);
      if (cfg && !cfg->Claims) std::abort();
      break;
    }
    case 2:
      recordRoundTrip<concrypt::PrimaryKey>(rest);
      recordRoundTrip<concrypt::DecryptionKey>(rest);
      break;
    default:
      (void)format::ParseTargetPublicKey(rest);
  }
  return 0;
}
