#pragma once
// What an access request by one-time code needs of a redemption: the code's definition and the values the
// redemption found. The one-time-code side implements it over its request context.
#include <string>
#include <vector>

#include "src/errors/errors.hpp"
#include "src/format/id/id.hpp"

namespace vyn::channel {

class IOTPContext {
 public:
  virtual ~IOTPContext() = default;
  // The content object that the code opens ("qid").
  virtual errors::Result<format::id::ID> GetContentID() const = 0;
  // The group id texts that the code grants ("gid"; may be empty).
  virtual errors::Result<std::vector<std::string>> GetGroupIds() const = 0;
  // The id of the code definition.
  virtual std::string GetID() const = 0;
  // The user identity given with the code ("eml"), or altIdent when none was given.
  virtual errors::Result<std::string> GetIdentOpt(const std::string& altIdent) const = 0;
  // The id text of the definition's target (tenant or space).
  virtual std::string GetIssuer() const = 0;
  // The redeemed code ("pwd").
  virtual errors::Result<std::string> GetPassword() const = 0;
};

}  // namespace vyn::channel
