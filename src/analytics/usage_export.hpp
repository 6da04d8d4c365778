#pragma once
// The usage export (definition type "usage_export"): the usage records content nodes log into a tenant's
// daily usage objects. Each version a node commits on the chain (event CommitPending of an object of the
// tenant's usage library) is read part by part, and each record becomes a row with:
//   "block_number"                 the block of the commit
//   "playout_offering_id", "playout_drm", "playout_track", "playout_format", "playout_segment_num"
//                                  from a request URL ".../rep/playout/<offering>/<drm>/<track>/<format>/<n>.<ext>"
//   "qid"                          the content id (from "id", else "hash", else a "q/iq__..." URL piece);
//                                  "id" is removed
//   "ip_<field>"                   geolocation of the client address (with "ip_config" or "ipstack_config")
//   "ua_..."                       user-agent fields
//   "sessionID"                    Base58 of the first 20 bytes of Keccak-256 over the session fields
//   "token", "auth_addr", "auth_iat"  "[PROCESSED]" (or "[ERROR: ...]") in place of the access token, and
//                                  the token's lower-cased subject or address and its issue time (seconds)
//   "ts_millis"                    "start_time"
// "bytes_len" of 2^63 or more becomes 0.
//
//   {"export_type": "usage_export", ..., "ip_config": {"geo_service": {"type": "local", ...},
//    "input_field": "client_ip", "output_fields": ["country_code"]}, "ua_input_field": "user_agent",
//    "ua_output_fields": ["ua_os_name"], "session_id_fields": ["client_ip", "user_agent"]}
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "src/analytics/export_def.hpp"

namespace vyn::analytics {

errors::Result<std::shared_ptr<ExportHandler>> MakeUsageExportHandler(const nlohmann::json& def,
                                                                      std::shared_ptr<DataSink> sink,
                                                                      std::shared_ptr<UsageDataLookup> usageLookup,
                                                                      const format::id::ID& usageLibrary);

// The address whose lookup checks an "ipstack_config" access key.
inline constexpr std::string_view kIpStackProbeAddress = "8.8.8.8";

// Playout details of the row's "url".
void ProcessUrl(Row& row);
// "qid" from "id", "hash" or "url"; removes "id".
void ExtractQid(Row& row);
// "sessionID" from the session fields.
void ProcSessionId(const std::vector<std::string>& fields, Row& row);
// "auth_addr" and "auth_iat" from the row's "token", which becomes "[PROCESSED]" or "[ERROR: <text>]".
void ProcToken(Row& row);

}  // namespace vyn::analytics
