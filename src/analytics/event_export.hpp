#pragma once
// The event export (definition type "event_export"): chain events, by default the access requests of
// content, become rows enriched with the access context the daemon recorded for each request.
//
//   {"export_type": "event_export", ..., "context_keys": "contextHash,userAddress,request_timestamp",
//    "export_events": "BaseContentFactory20200803.AccessRequest,BaseContent.AccessRequestV3"}
//
// "context_keys" names the event arguments holding the context part's digest, the user and the request
// time in milliseconds (the values above are the defaults); "export_events" lists the events ("name" or
// "contract.name"). A row is the event map (see event_processor.hpp) with "Context" (the context record,
// when one was found), "parentAddress", "objectAddress", "accessorAddress", "qid" and "ts_millis": the
// request time, else the block's time.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "src/analytics/export_def.hpp"

namespace vyn::analytics {

// The names of the three event arguments that identify a context record.
struct EventContextConfig {
  std::string CxtHashName;
  std::string CxtAddressName;
  std::string CxtTimestampName;
};

errors::Result<std::shared_ptr<ExportHandler>> MakeEventExportHandler(const nlohmann::json& def,
                                                                      std::shared_ptr<DataSink> sink,
                                                                      std::shared_ptr<EventContextLookup> cxtLookup);

}  // namespace vyn::analytics
