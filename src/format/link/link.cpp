/*
 * Converts links between their text, their JSON map and their CBOR map. The text holds target,
 * selector, path and byte range; the JSON map puts that text under "/", the extra fields under "."
 * and the properties beside them, while the CBOR map gives each part its own key. UnmarshalJSON
 * feeds UnmarshalMap, which stores the properties, passes the "/" text to UnmarshalText and ends
 * with Validate(true). The properties must be in place before that last step, as a blob link's
 * data is one of them.
 */
#include "src/format/link/link.hpp"

#include <nlohmann/json.hpp>

#include "src/format/link/tree_json.hpp"
#include "src/format/structured/decode.hpp"
#include "src/format/structured/merge.hpp"
#include "src/format/structured/resolve.hpp"
#include "src/util/httputil/httputil.hpp"

namespace vyn::format::link {
namespace {

constexpr std::string_view kRelPrefix = "./";
constexpr std::string_view kAbsPrefix = "/plyx/";

// Off -1 counts from the end and Len -1 means up to the end; the written end is inclusive. So (10,
// 5) gives "#10-14", (10, -1) gives "#10-", (-1, 5) gives "#-5", and the whole content (0, -1)
// gives nothing.
std::string rangeSuffix(int64_t off, int64_t len) {
  if (len == 0 || (off == 0 && len == -1)) return {};
  if (off == -1) return "#-" + std::to_string(len);
  if (len == -1) return "#" + std::to_string(off) + "-";
  return "#" + std::to_string(off) + "-" + std::to_string(off + len - 1);
}

bool isKnownSelector(std::string_view s) {
  return s == S.Meta || s == S.File || s == S.Rep || s == S.Blob;
}

// Also true for the empty text, so a bare trailing "#" counts as an attempted range.
bool onlyRangeChars(std::string_view s) { return s.find_first_not_of("0123456789-") == std::string_view::npos; }

}  // namespace

std::string Link::String() const {
  std::string out;
  const bool abs = IsAbsolute();
  if (abs) {
    out = std::string(kAbsPrefix) + Target->String();
    // A part link has neither selector nor path, so its range follows the hash directly.
    if (Target->Type.Code == hash::QPart) return out + rangeSuffix(Off, Len);
  }
  if (!Selector.empty()) {
    out += abs ? "/" : std::string(kRelPrefix);
    out += Selector;
    if (!Path.IsEmpty()) out += Path.Format();
  }
  std::string range = rangeSuffix(Off, Len);
  // A segment such as "a#", "a#1-2" or "a#9-1" that reads back last would read as a range of its own (or fail
  // as one): the whole range is then written out so that the segment keeps its text. Reading drops one
  // trailing separator, so behind one empty last segment the one before it reads back last.
  if (range.empty() && Selector != S.Rep && Path.size() > 0) {
    size_t n = Path.size();
    if (Path[n - 1].empty() && n >= 2) --n;
    const std::string& last = Path[n - 1];
    if (auto pos = last.rfind('#'); pos != std::string::npos) {
      const std::string tail = last.substr(pos + 1);
      // Mirrors the two tests UnmarshalText applies to the last segment, and must change with
      // them. A last segment "a#1-2" is written "a#1-2#0-"; reading cuts at the last "#", so only
      // "#0-" is taken off and the name survives.
      if (onlyRangeChars(tail) || util::httputil::ParseByteRange(tail)) range = "#0-";
    }
  }
  return out + range;
}

// Picks the prefix, splits the rest into segments and takes the byte range off the last one before
// any segment is interpreted. That order lets a range follow a part hash, a bare selector or a
// path alike.
errors::Err Link::UnmarshalText(std::string_view text) {
  const auto fail = [&](auto&&... more) {
    return errors::E("unmarshal link", errors::K::Invalid, "link", text, more...);
  };
  // Off 0 with Len -1 stands for the whole content, which is what a text without a range means.
  Selector.clear();
  Off = 0;
  Len = -1;

  bool abs;
  std::string_view rest;
  if (text.starts_with(kRelPrefix)) {
    abs = false;
    rest = text.substr(kRelPrefix.size());
  } else if (text.starts_with(kAbsPrefix)) {
    abs = true;
    rest = text.substr(kAbsPrefix.size());
  } else {
    return fail("reason", "invalid link - relative links must start with '" + std::string(kRelPrefix) +
                              "', absolute links with '" + std::string(kAbsPrefix) + "'");
  }
  auto segs = structured::ParsePath(rest).Segments();
  if (segs.empty())
    return fail("reason", abs ? "content hash or content part hash required" : "selector required");

  // A byte range on the last segment, except on representation links.
  const size_t selIdx = abs ? 1 : 0;
  // Decided on the raw segment, before any range is cut: in a representation link a "#" stays part
  // of the path.
  const bool rep = segs.size() > selIdx && segs[selIdx] == S.Rep;
  if (!rep) {
    auto& last = segs.back();
    // Three outcomes: "a#1-2" gives a range and the name "a"; "a#b" is no range and stays a name;
    // "a#9-1" looks like a range but does not parse, and fails.
    if (auto hashPos = last.rfind('#'); hashPos != std::string::npos) {
      const std::string rangeText = last.substr(hashPos + 1);
      auto r = util::httputil::ParseByteRange(rangeText);
      if (r) {
        Off = r->off;
        Len = r->len;
        // last refers into segs, so the shortened text is what the hash, selector and path steps
        // below see.
        last.resize(hashPos);
      } else if (onlyRangeChars(rangeText)) {
        return fail(r.error());
      }
    }
  }

  size_t i = 0;
  if (abs) {
    auto h = hash::FromString(segs[0]);
    if (!h) return fail(h.error());
    Target = *h;
    i = 1;
    // Tested before the selector is looked up, so that the error names the real problem and not an
    // unknown selector.
    if (Target && Target->Type.Code == hash::QPart && segs.size() > 1)
      return fail("reason", "content part links may not specify a selector or path");
  }
  // With nothing after the hash the selector stays empty; Validate then accepts a part link and
  // refuses any other target.
  if (i < segs.size()) {
    if (!isKnownSelector(segs[i]))
      return errors::E("unmarshal link", errors::K::Invalid, "reason", "unknown selector", "selector", segs[i]);
    Selector = segs[i];
    Path = structured::Path(std::vector<std::string>(segs.begin() + static_cast<ptrdiff_t>(i) + 1, segs.end()));
  }
  // Properties are not part of the text, so a blob link is not asked for its data here;
  // UnmarshalMap does that afterwards.
  if (auto err = Validate(false)) return errors::E("unmarshal link", errors::Default(errors::K::Invalid), "link", text, err);
  return nullptr;
}

// A part link is settled first, since it needs an empty selector where other links require one.
// includeProps matters for blob links alone.
errors::Err Link::Validate(bool includeProps) const {
  const auto fail = [&](const char* reason) {
    return errors::E("validate link", errors::K::Invalid, "link", String(), "reason", reason);
  };
  if (IsAbsolute() && Target->Type.Code == hash::QPart) {
    if (!Path.IsEmpty()) return fail("path not allowed for content part link");
    if (!Selector.empty()) return fail("selector not allowed for content part link");
    return nullptr;
  }
  if (Selector.empty()) return fail("selector required");
  if (Selector == S.File || Selector == S.Rep) return nullptr;
  if (Selector == S.Meta) return HasRange() ? fail("byte range not allowed for meta link") : nullptr;
  if (Selector == S.Blob) {
    if (!includeProps) return nullptr;
    // Checked ahead of NewBlobLink, which would report missing data as an invalid type.
    if (!Props || !Props->contains("data")) return fail("no data specified for blob link");
    if (auto b = NewBlobLink(*this); !b)
      return errors::E("validate link", errors::K::Invalid, "link", String(), b.error());
    return nullptr;
  }
  return fail("invalid selector");
}

structured::MapRef AutoUpdate::MarshalMap() const {
  auto m = std::make_shared<structured::Map>();
  if (!Tag.empty()) (*m)["tag"] = Tag;
  return m;
}

// A missing tag or one that is not a string reads as empty without an error; for the JSON form,
// checkExtraTypes has already refused the wrong type.
void AutoUpdate::UnmarshalMap(const structured::Map& m) {
  auto it = m.find("tag");
  auto* s = it == m.end() ? nullptr : it->second.getIf<std::string>();
  Tag = s ? *s : std::string();
}

bool Extra::IsEmpty() const {
  return !AutoUpdate && Container.empty() && !ResolutionError && Authorization.empty() && !EnforceAuth;
}

structured::MapRef Extra::MarshalMap() const {
  // Null tells the callers to leave out the "." or "Extra" key altogether.
  if (IsEmpty()) return nullptr;
  auto m = std::make_shared<structured::Map>();
  if (AutoUpdate) (*m)["auto_update"] = AutoUpdate->MarshalMap();
  if (!Container.empty()) (*m)["container"] = Container;
  if (ResolutionError) (*m)["resolution_error"] = ResolutionError;
  if (!Authorization.empty()) (*m)["authorization"] = Authorization;
  if (EnforceAuth) (*m)["enforce_auth"] = true;
  return m;
}

// Reads back fewer fields than MarshalMap writes: "container" and "resolution_error" are not taken
// from the map.
void Extra::UnmarshalMap(const structured::Map& m) {
  if (auto it = m.find("auto_update"); it != m.end()) {
    if (auto* am = structured::AsMap(it->second)) {
      // The qualified name is needed because the member AutoUpdate hides the type of the same name
      // here.
      AutoUpdate = std::make_shared<link::AutoUpdate>();
      AutoUpdate->UnmarshalMap(*am);
    }
  }
  auto text = [&](const char* key) {
    auto it = m.find(key);
    auto* s = it == m.end() ? nullptr : it->second.getIf<std::string>();
    return s ? *s : std::string();
  };
  Authorization = text("authorization");
  auto it = m.find("enforce_auth");
  auto* b = it == m.end() ? nullptr : it->second.getIf<bool>();
  EnforceAuth = b ? *b : false;
}

structured::MapRef Link::MarshalMap() const {
  auto m = std::make_shared<structured::Map>();
  // Works on a copy, so that adding "/" and "." does not change the link's own properties.
  if (Props) *m = *Props;
  (*m)["/"] = String();
  auto extra = Extra.MarshalMap();
  if (!extra) return m;
  structured::MergeOptions opts;
  opts.MakeCopy = true;
  // Props may hold a "." map of its own, made of the entries UnmarshalMap did not know; merging
  // keeps them next to the extra fields. If the merge gives no map, the extra fields alone are
  // stored under ".".
  auto merged = structured::MergeWithOptions(opts, structured::Tree(m), structured::Path{"."},
                                             {structured::Tree(extra)});
  if (merged) {
    if (auto* mm = merged->getIf<structured::MapRef>(); mm && *mm) return *mm;
  }
  (*m)["."] = extra;
  return m;
}

errors::Result<std::string> Link::MarshalJSON() const { return WriteJSONTree(structured::Tree(MarshalMap())); }

void LinkValue::toJson(nlohmann::ordered_json& out) const {
  // A null link is written as JSON null.
  out = link ? structured::ToJSON(structured::Tree(link->MarshalMap())) : nlohmann::ordered_json();
}

namespace {

// The "." map of the JSON-map form is read as the structured decoder reads a record, which converts no
// types: a value of another kind fails the read instead of leaving the field empty.
errors::Err checkExtraTypes(const structured::Map& dot) {
  auto at = [](const structured::Map& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? structured::Tree() : it->second;
  };
  // The decoded values are thrown away; only the errors matter, and Extra.UnmarshalMap reads the
  // fields again afterwards.
  std::string text;
  bool flag = false;
  structured::MapRef autoUpdate;
  if (auto st = structured::DecodeInto(at(dot, "auto_update"), autoUpdate, "auto_update"))
    return structured::DecodeError(*st);
  // Stays null when the link has no "auto_update", and then there is no tag to check.
  if (autoUpdate) {
    if (auto st = structured::DecodeInto(at(*autoUpdate, "tag"), text, "auto_update.tag"))
      return structured::DecodeError(*st);
  }
  if (auto st = structured::DecodeInto(at(dot, "authorization"), text, "authorization"))
    return structured::DecodeError(*st);
  if (auto st = structured::DecodeInto(at(dot, "enforce_auth"), flag, "enforce_auth"))
    return structured::DecodeError(*st);
  return nullptr;
}

}  // namespace

// Consumes m: the link text and the known extra fields are taken out, whatever is left becomes
// Props, and m ends up empty on success. A failure on the way can leave m partly consumed.
errors::Err Link::UnmarshalMap(structured::Map& m) {
  auto slash = m.find("/");
  auto* text = slash == m.end() ? nullptr : slash->second.getIf<std::string>();
  if (!text || text->empty())
    return errors::E("link.UnmarshalMap", errors::K::Invalid, "reason", "not a link", "map",
                     structured::Tree(std::make_shared<structured::Map>(m)));
  // A copy, because text points into the entry that the next line erases.
  const std::string linkText = *text;
  m.erase(slash);
  if (auto dot = m.find("."); dot != m.end()) {
    auto* dm = structured::AsMap(dot->second);
    if (!dm)
      return errors::E("link.UnmarshalMap", errors::K::Invalid, "reason", "invalid extra", "extra", dot->second);
    if (auto c = dm->find("container"); c != dm->end() && !c->second.is<std::string>())
      return errors::E("link.UnmarshalMap", errors::K::Invalid, "reason", "invalid extra", "container", c->second);
    // Must run before Extra.UnmarshalMap, which silently turns values of the wrong type into empty
    // ones.
    if (auto err = checkExtraTypes(*dm)) return err;
    Extra.UnmarshalMap(*dm);
    // Entries under other names stay in the "." map and so remain in Props; only a map left empty
    // is removed.
    for (const char* k : {"auto_update", "container", "resolution_error", "authorization", "enforce_auth"})
      dm->erase(k);
    if (dm->empty()) m.erase(dot);
  }
  // The container is not taken from the input: its type is checked above, its value dropped.
  Extra.Container.clear();
  // Props is null and not an empty map when nothing is left. The clear below gives m a definite
  // state after the move.
  Props = m.empty() ? nullptr : std::make_shared<structured::Map>(std::move(m));
  m.clear();
  if (auto err = UnmarshalText(linkText)) return err;
  return Validate(true);
}

errors::Err Link::UnmarshalJSON(std::string_view json) {
  auto t = ParseJSONTree(json);
  if (!t) return t.error();
  auto* m = structured::AsMap(*t);
  if (!m)
    return errors::E("link.UnmarshalMap", errors::K::Invalid, "reason", "not a link", "map", *t);
  return UnmarshalMap(*m);
}

// Leaves out fields at their defaults. A link from byte 10 to the end (Off 10, Len -1) is written
// with "Off" alone, and UnmarshalCBOR turns the missing "Len" back into -1.
structured::MapRef Link::MarshalCBOR() const {
  auto m = std::make_shared<structured::Map>();
  if (IsAbsolute()) (*m)["Target"] = hash::HashValue{Target};
  if (!Selector.empty()) (*m)["Selector"] = Selector;
  if (!Path.IsEmpty()) {
    auto l = std::make_shared<structured::List>();
    for (const auto& s : Path.Segments()) l->emplace_back(s);
    (*m)["Path"] = l;
  }
  if (Off != 0) (*m)["Off"] = Off;
  if (Len > 0) (*m)["Len"] = Len;
  if (auto e = Extra.MarshalMap()) (*m)["Extra"] = e;
  if (Props) {
    // Erases "/" from a copy, so the link's own properties stay as they are.
    auto p = std::make_shared<structured::Map>(*Props);
    p->erase("/");
    if (!p->empty()) (*m)["Props"] = p;
  }
  return m;
}

namespace {
// An integer of any width, or 0 for a value of another kind.
int64_t intOf(const structured::Tree& v) {
  if (auto* i = v.getIf<int64_t>()) return *i;
  if (auto* u = v.getIf<uint64_t>()) return static_cast<int64_t>(*u);
  return 0;
}
}  // namespace

// Meant for a fresh Link: a missing key leaves its field as it was, except for Len, which becomes
// -1. A failure can leave the fields read before it already set.
errors::Err Link::UnmarshalCBOR(const structured::Map& m) {
  const auto fail = [](const char* key, const structured::Tree& v) {
    return errors::E("link.UnmarshalCBOR", errors::K::Invalid, "reason", "invalid value", "key", key, "value", v);
  };
  if (auto it = m.find("Target"); it != m.end()) {
    auto* h = it->second.as<hash::HashValue>();
    if (!h) return fail("Target", it->second);
    Target = h->h;
  }
  if (auto it = m.find("Selector"); it != m.end()) {
    auto* s = it->second.getIf<std::string>();
    if (!s) return fail("Selector", it->second);
    Selector = *s;
  }
  if (auto it = m.find("Path"); it != m.end()) {
    auto* l = structured::AsList(it->second);
    if (!l) return fail("Path", it->second);
    std::vector<std::string> segs;
    for (const auto& x : *l) {
      auto* s = x.getIf<std::string>();
      if (!s) return fail("Path", it->second);
      segs.push_back(*s);
    }
    Path = structured::Path(std::move(segs));
  }
  if (auto it = m.find("Off"); it != m.end()) Off = intOf(it->second);
  auto len = m.find("Len");
  Len = len == m.end() ? -1 : intOf(len->second);
  if (auto it = m.find("Extra"); it != m.end()) {
    auto* e = structured::AsMap(it->second);
    if (!e) return fail("Extra", it->second);
    Extra.UnmarshalMap(*e);
  }
  if (auto it = m.find("Props"); it != m.end()) {
    auto* p = it->second.getIf<structured::MapRef>();
    if (!p || !*p) return fail("Props", it->second);
    // Shares the map with the decoded input instead of copying it, so a change through one shows
    // in the other; Clone separates them.
    Props = *p;
  }
  return nullptr;
}

// A plain copy would share the Props map and the AutoUpdate object through their pointers, so both
// are replaced by copies of their own.
Link Link::Clone() const {
  Link c = *this;
  if (Props) {
    auto copied = structured::Copy(structured::Tree(Props));
    if (auto* p = copied.getIf<structured::MapRef>()) c.Props = *p;
  }
  if (Extra.AutoUpdate) c.Extra.AutoUpdate = std::make_shared<link::AutoUpdate>(Extra.AutoUpdate->Clone());
  return c;
}

errors::Result<BlobLink> Link::AsBlob() const { return NewBlobLink(*this); }

}  // namespace vyn::format::link
