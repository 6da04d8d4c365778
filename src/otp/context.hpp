#pragma once
// Typed access to the parameters of one definition while a code is issued, updated, reported on or
// redeemed. A context refers to its definition (it is not a copy): parameters set through either are seen
// by both. Nothing here writes to storage. A context belongs to one request and is not shared.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"
#include "src/otp/def.hpp"

namespace vyn::otp {

// The default number of PIN digits.
inline constexpr int64_t MinPINDigits = 4;

// What the access side reads of a redeemed code.
class IOTPContext {
 public:
  virtual ~IOTPContext() = default;
  // "qid" as an identifier.
  virtual errors::Result<format::id::ID> GetContentID() const = 0;
  // "gid" as a list of texts.
  virtual errors::Result<std::vector<std::string>> GetGroupIds() const = 0;
  // The definition id.
  virtual std::string GetID() const = 0;
  // "eml", or altIdent when absent.
  virtual errors::Result<std::string> GetIdentOpt(std::string_view altIdent) const = 0;
  // The target id text.
  virtual std::string GetIssuer() const = 0;
  // "pwd".
  virtual errors::Result<std::string> GetPassword() const = 0;
};

// The inputs of every password, PIN and ticket-id computation of a definition.
struct PasswordParams {
  eth::Bytes context;  // the target id text, for types 1 and 4 followed by the "eml" bytes
  int64_t sensitivity = 0;
  int64_t pinDigits = MinPINDigits;
};

class Context final : public IOTPContext {
 public:
  explicit Context(std::shared_ptr<OTPDef> def) : def_(std::move(def)) {}

  OTPDef& Def() { return *def_; }
  const OTPDef& Def() const { return *def_; }
  const std::shared_ptr<OTPDef>& DefPtr() const { return def_; }
  errors::Result<std::string> Write() const { return def_->Write(); }

  // Checked getters: the name must be one of the 18 parameter keys.
  errors::Result<std::string> GetString(std::string_view name) const;
  errors::Result<std::string> GetStringOpt(std::string_view name, std::string_view def) const;
  errors::Result<std::vector<std::string>> GetStringsOpt(std::string_view name) const;
  errors::Result<format::id::ID> GetIDParam(std::string_view name) const;
  errors::Result<uint64_t> GetStrUint64(std::string_view name) const;
  errors::Result<uint64_t> GetStrUint64Opt(std::string_view name, uint64_t def) const;
  errors::Result<int64_t> GetStrInt64(std::string_view name) const;
  errors::Result<uint32_t> GetUint32(std::string_view name) const;
  errors::Result<uint64_t> GetUint64(std::string_view name) const;

  // Unchecked readers. getMaybeNum: the value printed as text and parsed as a base-10 signed integer; the
  // default when absent (or "missing required numeric param: <name>" without one).
  errors::Result<int64_t> getMaybeNum(std::string_view name, std::optional<int64_t> def) const;
  // Absent: empty bytes; a text: its bytes; another form fails.
  errors::Result<eth::Bytes> getMaybeBytes(std::string_view name) const;

  // The password parameters. A sensitivity below 1 is refused: it would make every password empty, and an
  // empty password would match any presented one. PIN digits outside 0 to 9 are refused.
  errors::Result<PasswordParams> getOTPPasswordParams(bool emailInContext) const;
  // Whether one more redemption is allowed after maybeCount: ntp ("ntp", default 1) >= count + 1 in
  // unsigned 32-bit arithmetic; else "NTP password redemptions exceed configured maximum: <ntp>".
  errors::Err validateNTPCount(const ParamValue& maybeCount) const;

  // IOTPContext
  errors::Result<format::id::ID> GetContentID() const override { return GetIDParam("qid"); }
  errors::Result<std::vector<std::string>> GetGroupIds() const override { return GetStringsOpt("gid"); }
  std::string GetID() const override { return def_->ID; }
  errors::Result<std::string> GetIdentOpt(std::string_view altIdent) const override {
    return GetStringOpt("eml", altIdent);
  }
  std::string GetIssuer() const override { return def_->TargetId.String(); }
  errors::Result<std::string> GetPassword() const override { return GetString("pwd"); }

 private:
  const ParamValue* find(std::string_view name) const;
  std::shared_ptr<OTPDef> def_;
};

}  // namespace vyn::otp
