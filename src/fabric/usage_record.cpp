/*
 * Turns usage records into JSON and back, reads them from decoded maps, and fills them in while a
 * request is served. The visit templates hold the one table of names and members per record type;
 * Writer and Reader are both driven through it, so a member added there is written and read alike.
 * A decoded map is first rebuilt as JSON and then takes the same path as parsed text, with looser
 * number rules. The methods that record usage create optional sub-records on first use, and some
 * of them set prev_, which decides whether AsFields adds the previous-form pairs to the record.
 */
#include "src/fabric/usage_record.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "eth/common/nesting.hpp"
#include "src/util/jsonutil/jsonutil.hpp"

namespace vyn::fabric {

namespace id = format::id;
namespace hash = format::hash;
namespace token = format::token;
using Json = nlohmann::ordered_json;

namespace {

// ---- the members of each record, in JSON order: visit(record, visitor) calls
// visitor(name, member, omitWhenEmpty) for each.

template <class V>
void visit(RecRepAv& s, V& v) {
  // Json is an ordered_json, which keeps insertion order, so moving these lines changes the
  // written text. The last argument matters to Writer alone: a zero segments_count is written, a
  // zero duration is left out.
  v("segments_count", s.SegmentsCount, false);
  v("txt_wmk", s.TxtWmk, true);
  v("dyn_wmk", s.DynWmk, true);
  v("ovr_wmk", s.OvrWmk, true);
  v("duration", s.Duration, true);
  v("bitrate", s.Bitrate, true);
  v("playout_fmt", s.PlayoutFmt, false);
}

template <class V>
void visit(RecRep& s, V& v) {
  // Both are plain members rather than optionals, so a record with only links still writes an
  // audio and a video object, each with segments_count 0 and an empty playout_fmt.
  v("audio", s.AvAudio, false);
  v("video", s.AvVideo, false);
  v("links_count", s.LinksCount, true);
}

template <class V>
void visit(RecFiles& s, V& v) {
  v("ingest_op_count", s.IngestOpCount, true);
  v("served_files_count", s.ServedFilesCount, true);
}

template <class V>
void visit(RecPartStore& s, V& v) {
  v("req_node_id", s.ReqNodeId, false);
  v("qphash", s.Qphash, false);
  v("op", s.Op, false);
  v("transport_trigger", s.TransportTrigger, true);
}

template <class V>
void visit(RecPart& s, V& v) {
  v("read_parts_count", s.ReadPartsCount, true);
}

template <class V>
void visit(TranscodingOp& s, V& v) {
  v("type", s.Type, false);
  v("created_at", s.CreatedAt, false);
  v("creation_request_id", s.CreationRequestId, false);
  v("description", s.Description, false);
  v("dest_bit_depth", s.DestBitDepth, true);
  v("dest_bitrate", s.DestBitrate, true);
  v("dest_crf", s.DestCRF, true);
  v("dest_channels", s.DestChannels, true);
  v("dest_codec", s.DestCodec, false);
  v("dest_codec_preset", s.DestCodecPreset, true);
  v("dest_count", s.DestCount, false);
  v("dest_height", s.DestHeight, true);
  v("dest_media_type", s.DestMediaType, false);
  v("dest_rate", s.DestRate, true);
  v("dest_width", s.DestWidth, true);
  v("source_bitrate", s.SourceBitrate, true);
  v("source_channels", s.SourceChannels, true);
  v("source_codec", s.SourceCodec, false);
  v("source_count", s.SourceCount, false);
  v("source_duration_rat", s.SourceDurationRat, false);
  v("source_height", s.SourceHeight, true);
  v("source_media_type", s.SourceMediaType, false);
  v("source_rate", s.SourceRate, true);
  v("source_width", s.SourceWidth, true);
  v("progress", s.Progress, false);
}

template <class V>
void visit(Transcoding& s, V& v) {
  // With no ops the name is omitted, so a Transcoding that is present but empty is written as {}.
  v("ops", s.Ops, true);
}

template <class V>
void visit(RecRepThumbnail& s, V& v) {
  v("resize", s.Resize, true);
  v("watermark", s.Watermark, true);
}

template <class V>
void visit(UsageRecord& s, V& v) {
  v("space_id", s.SpaceId, false);
  v("tenant_id", s.TenantId, false);
  v("verb", s.Verb, true);
  v("node_id", s.NodeId, false);
  v("request_id", s.RequestId, true);
  v("start_time", s.StartTime, false);
  v("end_time", s.EndTime, false);
  v("duration", s.Duration, false);
  v("token", s.Token, true);
  v("client_ip", s.ClientIp, true);
  v("user_agent", s.UserAgent, true);
  v("referer", s.Referer, true);
  v("url", s.Url, true);
  v("qihot", s.Qihot, false);
  v("qid", s.Qid, false);
  v("qhash", s.Qhash, true);
  v("qlib_id", s.QlibId, true);
  v("sid", s.Sid, true);
  v("bytes_in", s.BytesIn, true);
  v("bytes_out", s.BytesOut, true);
  v("bytes_sent", s.BytesSent, true);
  v("redirected", s.Redirected, true);
  v("status_code", s.StatusCode, true);
  // From here on the members are optionals, for which presence decides and the omit flag is
  // ignored: an absent one writes nothing, a present one is written even when all its own members
  // are omitted.
  v("rep", s.Rep, true);
  v("files", s.Files, true);
  v("part_store", s.PartStore, true);
  v("part", s.Part, true);
  v("transcoding", s.Transcoding, true);
  v("thumbnail", s.Thumbnail, true);
}

// ---- writing

struct Writer {
  Json& out;

  template <class T>
    requires(std::is_arithmetic_v<T> || std::is_same_v<T, std::string>)
  void operator()(const char* name, T& x, bool omit) {
    // T{} is zero, false or the empty string, so an omitted member cannot be told apart from one
    // explicitly set to that value.
    if (omit && x == T{}) return;
    out[name] = x;
  }
  void operator()(const char* name, RecRepAv& x, bool) { out[name] = write(x); }
  template <class S>
  void operator()(const char* name, std::optional<S>& x, bool) {
    if (x) out[name] = write(*x);
  }
  void operator()(const char* name, std::vector<TranscodingOp>& ops, bool omit) {
    if (omit && ops.empty()) return;
    Json a = Json::array();
    for (auto& op : ops) a.push_back(write(op));
    out[name] = std::move(a);
  }

  // Recursive step of writing: a fresh object gets its own Writer, visit calls back into the
  // operators above, and those call write again for nested records. S is taken as non-const
  // because visit is shared with Reader, which assigns to the members.
  template <class S>
  static Json write(S& s) {
    Json j = Json::object();
    Writer w{j};
    visit(s, w);
    return j;
  }
};

// ---- reading: from a JSON text (strict numbers) or from a decoded map (lenient numbers)

const auto decodeFail = errors::Template("decode usage record", errors::K::Invalid);

// The size test comes first because std::equal reads as many characters of b as a has. The casts
// are needed because std::tolower is undefined for negative char values, which bytes above 0x7f
// can be.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The member of obj named exactly `name`, else the first whose name matches without regard to case.
const Json* member(const Json& obj, const char* name) {
  // The exact match is tried over the whole object first: with {"QID":"a","qid":"b"} the name
  // "qid" finds "b", although "QID" comes earlier. The result points into obj and is valid only as
  // long as obj is.
  auto it = obj.find(name);
  if (it != obj.end()) return &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m)
    if (iequal(m.key(), name)) return &*m;
  return nullptr;
}

std::string typeName(const Json& j) {
  // Unsigned is tested before integer because is_number_integer is true for unsigned values too.
  // type_name alone would call every kind of number "number", which would make the error texts
  // useless.
  if (j.is_binary()) return "bytes";
  if (j.is_number_float()) return "float";
  if (j.is_number_unsigned()) return "unsigned integer";
  if (j.is_number_integer()) return "integer";
  return j.type_name();
}

// Visitor that fills one record from one JSON object; nested records get a Reader of their own.
// Members assigned before an error keep their new values, so after a failure the target may be
// partly filled.
struct Reader {
  const Json& obj;
  bool lenient;  // Decode: floats fit integer members (fraction dropped)
  errors::Err err;

  errors::Err mismatch(const char* name, const Json& j, std::string_view want) {
    return decodeFail("field", name, "reason", "cannot decode " + typeName(j) + " into " + std::string(want));
  }

  void operator()(const char* name, int64_t& x, bool) {
    const Json* j = find(name);
    if (!j) return;
    // Unsigned values must be caught before the integer branch, which would also accept them and
    // turn anything above the int64 maximum into a negative number.
    if (j->is_number_unsigned()) {
      auto u = j->get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<int64_t>::max())) {
        err = decodeFail("field", name, "reason", "value " + std::to_string(u) + " overflows int64");
        return;
      }
      x = int64_t(u);
    } else if (j->is_number_integer()) {
      x = j->get<int64_t>();
    } else if (j->is_number_float() && lenient) {
      // The fraction is dropped toward zero, so 2.9 gives 2 and -2.9 gives -2. From JSON text,
      // where lenient is false, even 2.0 is refused as a mismatch.
      double d = std::trunc(j->get<double>());
      // The negated form also rejects NaN, for which both comparisons are false. The upper bound
      // is 2^63 itself, excluded, because the int64 maximum has no exact double; converting a
      // value outside the range would be undefined.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        err = decodeFail("field", name, "reason", "value " + j->dump() + " overflows int64");
        return;
      }
      x = int64_t(d);
    } else {
      err = mismatch(name, *j, "int64");
    }
  }
  void operator()(const char* name, uint64_t& x, bool) {
    const Json* j = find(name);
    if (!j) return;
    if (j->is_number_unsigned()) {
      x = j->get<uint64_t>();
    } else if (j->is_number_integer()) {
      // A decoded map can hold a non-negative number as int64_t, and valueToJson keeps it signed,
      // so signed values are accepted here unless they are below zero.
      auto i = j->get<int64_t>();
      if (i < 0) {
        err = decodeFail("field", name, "reason", "negative value " + std::to_string(i) + " for uint64");
        return;
      }
      x = uint64_t(i);
    } else if (j->is_number_float() && lenient) {
      double d = std::trunc(j->get<double>());
      // The test is made after truncation, so -0.5 has become -0.0, passes and gives 0, while -1.5
      // is refused. NaN fails it as well.
      if (!(d >= 0 && d < 18446744073709551616.0)) {
        err = decodeFail("field", name, "reason", "value " + j->dump() + " out of range for uint64");
        return;
      }
      x = uint64_t(d);
    } else {
      err = mismatch(name, *j, "uint64");
    }
  }
  void operator()(const char* name, std::string& x, bool) {
    const Json* j = find(name);
    if (!j) return;
    if (!j->is_string()) {
      err = mismatch(name, *j, "string");
      return;
    }
    x = j->get<std::string>();
  }
  void operator()(const char* name, bool& x, bool) {
    const Json* j = find(name);
    if (!j) return;
    if (!j->is_boolean()) {
      err = mismatch(name, *j, "bool");
      return;
    }
    x = j->get<bool>();
  }
  void operator()(const char* name, RecRepAv& x, bool) {
    // Reads straight into the existing member, so names missing from the object leave the old
    // values, and a failure partway leaves those already read.
    if (const Json* j = find(name)) read(name, *j, x);
  }
  template <class S>
  void operator()(const char* name, std::optional<S>& x, bool) {
    const Json* j = find(name);
    if (!j) return;
    // Read into a fresh value and moved in only on success: an error leaves x as it was, and a
    // successful read replaces an earlier value as a whole instead of merging with it.
    S s;
    if (!read(name, *j, s)) return;
    x = std::move(s);
  }
  void operator()(const char* name, std::vector<TranscodingOp>& ops, bool) {
    const Json* j = find(name);
    if (!j) return;
    if (!j->is_array()) {
      err = mismatch(name, *j, "list");
      return;
    }
    // Collected aside so that ops changes only when the entire list could be read.
    std::vector<TranscodingOp> out;
    for (const auto& e : *j) {
      TranscodingOp op;
      // A null element becomes a default operation and keeps its place: [null, {}] gives two
      // entries.
      if (!e.is_null() && !read(name, e, op)) return;
      out.push_back(std::move(op));
    }
    ops = std::move(out);
  }

  // The member when present and not null (null leaves a member as it is); none after an error.
  const Json* find(const char* name) {
    // visit goes through all names and cannot be stopped, so this check is what skips the
    // remaining members and keeps the first error from being overwritten.
    if (err) return nullptr;
    const Json* j = member(obj, name);
    return j && !j->is_null() ? j : nullptr;
  }

  template <class S>
  bool read(const char* name, const Json& j, S& s) {
    if (!j.is_object()) {
      err = mismatch(name, j, "record");
      return false;
    }
    // The nested Reader inherits lenient, so number rules are the same at every depth. Its error
    // is handed up unchanged and therefore names the inner field, not the record around it.
    Reader r{j, lenient, nullptr};
    visit(s, r);
    err = r.err;
    return !err;
  }
};

// A decoded map as JSON; values JSON cannot hold (byte strings, system types) become binary values, which
// no member accepts.
Json valueToJson(const errors::Value& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        // A missing value becomes null, which find treats like an absent member.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                             std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
          // The number types are kept apart on purpose: int64_t becomes a signed, uint64_t an
          // unsigned and double a float JSON number, and Reader chooses its range checks by that
          // kind.
          return x;
        } else if constexpr (std::is_same_v<T, errors::MapPtr>) {
          // A null map pointer gives an empty object rather than null, so an optional record read
          // from it is present with default members. Null list pointers likewise give an empty
          // array.
          Json o = Json::object();
          if (x)
            for (const auto& [k, e] : *x) o[k] = valueToJson(e);
          return o;
        } else if constexpr (std::is_same_v<T, errors::ListPtr>) {
          Json a = Json::array();
          if (x)
            for (const auto& e : *x) a.push_back(valueToJson(e));
          return a;
        } else {
          return Json::binary(std::vector<uint8_t>{});
        }
      },
      v.storage());
}

// An ID that is not valid is stored as the empty string, which the record's text members use for
// "not set".
std::string idText(const id::ID& i) { return i.IsValid() ? i.String() : std::string(); }

}  // namespace

// ---- content references

errors::Result<QIHOT> parseQIHOT(std::string_view qihot) {
  static const auto fail = errors::Template("parseQihot", errors::K::Invalid);
  // The forms are tried in the order ID, write token, hash, and the result always carries the
  // content ID, plus the token or the hash it came from. An ID or hash of another kind falls
  // through to the next attempt.
  if (auto i = id::Parse(qihot); i && i->code() == id::Q) return QIHOT{*i, nullptr, nullptr};
  if (auto t = token::Parse(qihot); t && *t) {
    const auto code = (*t)->Code;
    // Text that parses as a token of another kind ends the search here; it is not tried as a hash.
    if (code != token::QWriteV1 && code != token::QWrite)
      return std::unexpected(fail("qhit", std::string(qihot), "reason", "not a content write token"));
    return QIHOT{(*t)->QID, *t, nullptr};
  }
  if (auto h = hash::FromString(qihot); h && *h && (*h)->Type.Code == hash::Q) return QIHOT{(*h)->ID, nullptr, *h};
  return std::unexpected(fail("qhit", std::string(qihot), "reason", "not a content ID, write token or hash"));
}

// ---- record operations

void RecRepAv::Add(const AvUsage& u) {
  // Initialization segments count here and may set the bitrate, but add no watermark, format or
  // duration. One of them followed by two segments of 2 s gives SegmentsCount 3 and Duration 4000.
  ++SegmentsCount;
  // The latest positive bitrate wins and zero leaves the earlier one, whereas PlayoutFmt below
  // keeps the first non-empty value.
  if (u.Bitrate > 0) Bitrate = u.Bitrate;
  if (u.Init) return;
  if (u.Watermark == watermark::Text)
    ++TxtWmk;
  else if (u.Watermark == watermark::DynText)
    ++DynWmk;
  else if (u.Watermark == watermark::Overlay)
    ++OvrWmk;
  if (PlayoutFmt.empty()) PlayoutFmt = u.PlayoutFmt;
  // Converted to whole milliseconds on each call, so a fraction is dropped per segment and not
  // carried over to the next.
  Duration += std::chrono::duration_cast<std::chrono::milliseconds>(u.Duration).count();
}

id::ID UsageRecord::TenantID() const {
  auto t = id::Parse(TenantId);
  return t ? *t : id::ID();
}

id::ID UsageRecord::GetQID() {
  // QID acts as a cache: once it is valid, later changes to Qid, Qhash or Qihot are not seen here
  // unless ParseQIHOT is called again. While nothing parses, each call tries anew.
  if (!QID.IsValid()) ParseQIHOT();
  return QID;
}

// The sources are applied from weakest to strongest, each overriding the one before: Qid, then
// Qhash, then Qihot. One that is empty or does not parse is passed over without an error, and Qid
// is rewritten to match the ID that was taken.
void UsageRecord::ParseQIHOT() {
  if (!Qid.empty())
    if (auto q = id::Parse(Qid); q && q->code() == id::Q) QID = *q;
  if (!Qhash.empty())
    if (auto h = hash::FromString(Qhash); h && *h && (*h)->Type.Code == hash::Q) {
      QID = (*h)->ID;
      Qid = idText(QID);
    }
  if (!Qihot.empty())
    if (auto r = parseQIHOT(Qihot)) {
      QID = r->Id;
      Qid = idText(QID);
      // Runs whenever Qihot parses, so Qhash is replaced even if Qihot was an ID or a token and
      // r->Hash is null.
      Qhash = hash::String(r->Hash);
    }
}

id::ID UsageRecord::GetQlib() const {
  if (QlibId.empty()) return {};
  auto l = id::Parse(QlibId);
  // An ID that parses but is not a library ID gives the default ID, the same as unreadable text.
  return l && l->code() == id::QLib ? *l : id::ID();
}

std::chrono::nanoseconds UsageRecord::Audio() const {
  return Rep ? std::chrono::milliseconds(Rep->AvAudio.Duration) : std::chrono::nanoseconds(0);
}

std::chrono::nanoseconds UsageRecord::Video() const {
  return Rep ? std::chrono::milliseconds(Rep->AvVideo.Duration) : std::chrono::nanoseconds(0);
}

// Sets the end and duration only; status and byte counts stay as they are. StartTime must be set
// beforehand, in Unix milliseconds, since Duration is the plain difference.
UsageRecord& UsageRecord::EndNow() {
  EndTime = utc::Now().UnixMilli();
  Duration = EndTime - StartTime;
  return *this;
}

UsageRecord& UsageRecord::End(const utc::UTC& now, int64_t status, uint64_t bytesIn, int64_t bytesOut,
                              int64_t bytesSent) {
  EndTime = now.UnixMilli();
  Duration = EndTime - StartTime;
  StatusCode = status;
  BytesIn = bytesIn;
  // A negative count is stored as 0, as the member is unsigned. Below, a bytesSent of 0 means
  // "same as out": bytesOut 4096 with bytesSent 0 stores 4096 in both.
  BytesOut = bytesOut < 0 ? 0 : uint64_t(bytesOut);
  BytesSent = bytesSent != 0 ? uint64_t(bytesSent) : BytesOut;
  return *this;
}

UsageRecord& UsageRecord::EndApiCall(int64_t status, uint64_t bytesIn, int64_t bytesOut, int64_t bytesSent) {
  return End(utc::Now(), status, bytesIn, bytesOut, bytesSent);
}

UsageRecord& UsageRecord::ServeAV(const AvUsage& u) {
  if (!Rep) Rep.emplace();
  // Makes AsFields add the previous-form pairs. It is set for every Type, though only "audio" and
  // "video" are counted.
  prev_ = true;
  if (u.Type == "audio")
    Rep->AvAudio.Add(u);
  else if (u.Type == "video")
    Rep->AvVideo.Add(u);
  return *this;
}

UsageRecord& UsageRecord::AddRepLink(const errors::Err& err) {
  if (!Rep) Rep.emplace();
  prev_ = true;
  // A failed link is not counted, but the record still gets its Rep and its previous-form pairs.
  if (!err) ++Rep->LinksCount;
  return *this;
}

UsageRecord& UsageRecord::SetThumbnail(bool resize, bool wmk) {
  // Leaves prev_ alone, so a record that only had its thumbnail set is logged without the
  // previous-form pairs. Repeated calls overwrite both flags.
  if (!Thumbnail) Thumbnail.emplace();
  Thumbnail->Resize = resize;
  Thumbnail->Watermark = wmk;
  return *this;
}

UsageRecord& UsageRecord::AddFilesIn(int64_t count) {
  if (!Files) Files.emplace();
  // Counts add up over calls. Unlike AddFilesOut, this does not ask for the previous-form pairs.
  Files->IngestOpCount += count;
  return *this;
}

UsageRecord& UsageRecord::AddFilesOut(int64_t count) {
  if (!Files) Files.emplace();
  prev_ = true;
  Files->ServedFilesCount += count;
  return *this;
}

UsageRecord& UsageRecord::SetPartRead(int64_t count) {
  if (!Part) Part.emplace();
  prev_ = true;
  // Replaces the count where the file counters add to theirs, so the caller passes the total.
  Part->ReadPartsCount = count;
  return *this;
}

UsageRecord& UsageRecord::SetPartStore(const id::ID& node, std::string partHash, std::string op, std::string trigger) {
  // Replaces any earlier PartStore as a whole.
  PartStore = RecPartStore{idText(node), std::move(partHash), std::move(op), std::move(trigger)};
  return *this;
}

UsageRecord& UsageRecord::AddTranscoding(const TranscodingOp& op) {
  if (!Transcoding) Transcoding.emplace();
  Transcoding->Ops.push_back(op);
  return *this;
}

// Gives a flat list of alternating names and values, the row form in which the record itself comes
// first under RecKey.
errors::List UsageRecord::AsFields() const {
  errors::List out;
  // 34 is the record's name and value plus 16 pairs of two; adjust it when a pair is added or
  // removed.
  out.reserve(prev_ ? 34 : 2);
  out.emplace_back(std::string(RecKey));
  out.emplace_back(*this);
  if (!prev_) return out;
  auto pair = [&](const char* name, errors::Value v) {
    out.emplace_back(name);
    out.push_back(std::move(v));
  };
  pair("tenant", TenantId);
  pair("node", NodeId);
  pair("request", RequestId);
  pair("token", Token);
  pair("client_ip", ClientIp);
  pair("user_agent", UserAgent);
  pair("referer", Referer);
  pair("url", Url);
  pair("duration", Duration);
  pair("start_time", StartTime);
  pair("end_time", EndTime);
  pair("bytes_len", BytesOut);
  pair("id", Qid);
  pair("hash", Qhash);
  pair("audio", int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Audio()).count()));
  pair("video", int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Video()).count()));
  return out;
}

// Holds the same 16 names as the pairs of AsFields, whatever prev_ says. Times and durations are
// uint64_t here but int64_t there, because rows read back from a part carry non-negative numbers
// as unsigned and are compared with this map.
errors::Map UsageRecord::AsPreviousMap() const {
  auto ms = [](std::chrono::nanoseconds d) {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  return errors::Map{
      {"tenant", TenantId},
      {"node", NodeId},
      {"request", RequestId},
      {"token", Token},
      {"client_ip", ClientIp},
      {"user_agent", UserAgent},
      {"referer", Referer},
      {"url", Url},
      {"duration", uint64_t(Duration)},
      {"start_time", uint64_t(StartTime)},
      {"end_time", uint64_t(EndTime)},
      {"bytes_len", BytesOut},
      {"id", Qid},
      {"hash", Qhash},
      {"audio", ms(Audio())},
      {"video", ms(Video())},
  };
}

// The const_cast is needed because visit takes a mutable record to serve Reader too; Writer only
// reads the members.
void UsageRecord::toJson(Json& out) const { out = Writer::write(const_cast<UsageRecord&>(*this)); }

std::string UsageRecord::String() const {
  Json j;
  toJson(j);
  auto text = util::jsonutil::Marshal(j);
  if (!text) return "error marshalling usage record: " + text.error();
  return *text;
}

errors::Err UsageRecord::UnmarshalJSON(std::string_view json) {
  // The nesting depth is checked on the raw text, before any JSON value is built from it.
  if (!eth::jsonDepthWithin(json)) return decodeFail("reason", eth::nestingError());
  // With exceptions switched off, a syntax error comes back as a discarded value, which the next
  // line turns into an error.
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return decodeFail("reason", "invalid JSON");
  // The text "null" is accepted and leaves the record unchanged.
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return decodeFail("reason", "cannot decode " + typeName(j) + " into a usage record");
  Reader r{j, false, nullptr};
  // QID and prev_ are not among the visited members, so reading does not touch them; the parsed ID
  // comes later from GetQID. Names that no member asks for are ignored.
  visit(*this, r);
  return r.err;
}

errors::Err UsageRecord::Decode(const errors::Map& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = valueToJson(v);
  // Lenient because decoded maps may carry numbers as doubles: 250.0 is accepted for an integer
  // member here but refused by UnmarshalJSON.
  Reader r{j, true, nullptr};
  visit(*this, r);
  return r.err;
}

}  // namespace vyn::fabric
