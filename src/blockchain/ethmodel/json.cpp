// The JSON forms of the views, written by hand: big integers are JSON numbers of any size.
#include "src/blockchain/ethmodel/views.hpp"
#include "src/util/jsonutil/gofmt.hpp"

namespace vyn::blockchain::ethmodel {
namespace {

// Writes one JSON object into a string it does not own. The constructor opens the brace and the
// destructor closes it, so the object must go out of scope before the string is read or returned;
// that is why the callers use an inner block.
class Obj {
 public:
  explicit Obj(std::string& out) : out_(out) { out_ += '{'; }
  ~Obj() { out_ += '}'; }
  // Returns the output string so that the caller appends the value, exactly one per key. Keys A
  // and B with the values 1 and 2 give {"A":1,"B":2}.
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    util::jsonutil::appendQuoted(out_, k);
    out_ += ':';
    return out_;
  }
  void text(std::string_view k, std::string_view v) { util::jsonutil::appendQuoted(key(k), v); }
  // The value goes in without quotes or escaping, so it must already be valid JSON, such as a
  // number, null or a finished object.
  void raw(std::string_view k, std::string_view v) { key(k) += v; }
  void addr(std::string_view k, const eth::Address& a) { text(k, a.lowerHex()); }
  void big(std::string_view k, const eth::BigInt& v) { raw(k, v.toDecimal()); }
  void big(std::string_view k, const std::optional<eth::BigInt>& v) { raw(k, v ? v->toDecimal() : "null"); }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class T>
std::string list(const std::vector<T>& xs) {
  std::string out = "[";
  for (size_t i = 0; i < xs.size(); ++i) out += (i ? "," : "") + ToJSON(xs[i]);
  return out + "]";
}

}  // namespace

std::string ToJSON(const OtpInfo& o) {
  std::string out;
  {
    Obj j(out);
    j.text("ID", o.ID);
    j.text("DefJson", o.DefJson);
    j.raw("Counter", std::to_string(o.Counter));
  }
  return out;
}

std::string ToJSON(const NftContractSummary& s) {
  std::string out;
  {
    Obj j(out);
    j.text("Name", s.Name);
    j.text("Symbol", s.Symbol);
    j.addr("Address", s.Address);
    j.big("Balance", s.Balance);
    j.big("TotalSupply", s.TotalSupply);
    j.big("MaybeCap", s.MaybeCap);
    j.text("ContractURI", s.ContractURI);
    j.big("BaseTransferFee", s.BaseTransferFee);
    j.addr("ProxyRegistryAddress", s.ProxyRegistryAddress);
    j.big("Minted", s.Minted);
  }
  return out;
}

std::string ToJSON(const NftInfo& n) {
  std::string out;
  {
    Obj j(out);
    j.text("TenantId", n.TenantId);
    j.addr("ContractAddr", n.ContractAddr);
    j.text("ContractName", n.ContractName);
    j.raw("Cap", std::to_string(n.Cap));
    j.big("TokenId", n.TokenId);
    j.text("TokenIdStr", n.TokenIdStr);
    j.text("TokenUri", n.TokenUri);
    // An absent ordinal or hold leaves out the whole key, unlike MaybeCap in the summary, which is
    // written as null.
    if (n.TokenOrdinal) j.big("TokenOrdinal", *n.TokenOrdinal);
    if (n.TokenHold) j.big("TokenHold", *n.TokenHold);
  }
  return out;
}

std::string ToJSON(const std::vector<NftInfo>& l) { return list(l); }

std::string ToJSON(const TenantInfo& t) {
  std::string out;
  {
    Obj j(out);
    j.addr("TenantAddr", t.TenantAddr);
    std::string groups;
    {
      // The inner object needs its own block too: its closing brace must be in groups before the
      // text is copied into the outer object.
      Obj g(groups);
      for (auto& [id, members] : t.GroupAddrs) {
        std::string l = "[";
        for (size_t i = 0; i < members.size(); ++i) {
          if (i) l += ',';
          util::jsonutil::appendQuoted(l, members[i].lowerHex());
        }
        g.raw(id, l + "]");
      }
    }
    j.raw("GroupAddrs", groups);
    j.big("Balance", t.Balance);
    // A list that was requested but is empty gives [], while one that was not requested gives
    // null.
    j.raw("OtpInfo", t.OtpInfo ? list(*t.OtpInfo) : "null");
    j.raw("NftSummaries", t.NftSummaries ? list(*t.NftSummaries) : "null");
  }
  return out;
}

}  // namespace vyn::blockchain::ethmodel
