#pragma once
// The metadata export: one row per content object of the listed libraries, with chosen metadata values of
// the object's latest version and computed fields.
//
//   {"export_type": "meta_export", ..., "export_fields": ["public/name", "price"], "export_ids": ["ilib..."],
//    "export_calcs": {"price_num": "parseRat(price)"}}
//
// A metadata path becomes a field by replacing "/" with "_" (public/name -> public_name); its value is the
// JSON text the content node returns (a JSON string keeps its quotes), left out when it is JSON null or the
// read failed (then "errors" says why). Computed fields are expressions (see cel/env.hpp) over one text
// variable per metadata field, with parseRat(text) -> double; they are compiled once per definition. Rows
// also carry "libid", "qid" and "ts_millis" (the time the row was made).
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "src/analytics/export_def.hpp"

namespace vyn::analytics {

errors::Result<std::shared_ptr<DataExportHandler>> MakeMetaExportHandler(const nlohmann::json& def, std::shared_ptr<DataSink> sink,
                                                                         std::shared_ptr<MetaDataLookup> reader);

// library -> its content objects (the export command gives the first 10000).
using ObjectsOfLibrary = std::function<errors::Result<std::vector<format::id::ID>>(const format::id::ID& library)>;

// Runs every object of every target library of every definition on a worker pool, then finishes every
// definition's sink; returns the last finishing failure. A target that is not a library, or a failing
// listing, ends the run at once (objects already submitted still finish; no sink is finished). Objects
// whose handling fails are counted and reported as a warning, and fail the run. A content node that does
// not answer, or cannot be reached at all, gives up the run: the objects still queued are not tried.
errors::Err ExecuteMetadataExportDefs(const std::vector<TenantExportDef>& defs, const ObjectsOfLibrary& objects);

// The field name of a metadata path or calc name: "/" replaced by "_".
std::string FieldName(std::string_view path);

}  // namespace vyn::analytics
