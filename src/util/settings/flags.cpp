/*
 * Turns a flag declaration into a parser option plus a shared Flag record. The record starts with
 * only its declaration filled; callbacks on the option set changed and the given text or items
 * while the command line is parsed, and Registry::find later looks at changed before it uses them.
 * Integers and durations are checked with the registry's own converters, so a bad value stops the
 * parse.
 */
#include "src/util/settings/flags.hpp"

#include <CLI/CLI.hpp>

namespace vyn::util::settings {

std::string checkFlagValue(Type type, const std::string& text) {
  switch (type) {
    case Type::Int:
    case Type::Int64:
      // Base 0 matches Registry::getInt: 0x1F passes here and is later read as 31.
      if (auto v = parseInt64(text, 0); !v) return v.error();
      return "";
    case Type::Uint:
    case Type::Uint64:
      if (auto v = parseUint64(text); !v) return v.error();
      return "";
    case Type::Duration:
      if (auto v = parseDuration(text); !v) return v.error();
      return "";
    case Type::Bool:
      if (auto v = parseBool(text); !v) return v.error();
      return "";
    default: return "";
  }
}

std::shared_ptr<Flag> addFlag(CLI::App& cmd, FlagSpec spec) {
  auto f = std::make_shared<Flag>();
  f->name = spec.name;
  f->shorthand = spec.shorthand;
  f->type = spec.type;
  f->def = std::move(spec.def);
  f->help = spec.help;
  std::string names = (spec.shorthand ? std::string("-") + spec.shorthand + "," : std::string()) + "--" + spec.name;
  std::string help = spec.help;
  std::string defText = textOf(f->def);
  if (!defText.empty() && !(f->type == Type::Bool && defText == "false")) help += " (default " + defText + ")";
  CLI::Option* o = nullptr;
  if (spec.type == Type::Bool) {
    o = cmd.add_flag(names)->description(help);
    // The callback holds its own shared_ptr, so the record lives as long as the option needs it.
    o->each([f](const std::string& v) {
      f->changed = true;
      // The parser gives "1"/"-1" for a bare flag (or its negation) and the text of an attached value.
      if (v == "1" || v.empty()) f->text = "true";
      else if (v == "-1" || v == "0") f->text = "false";
      else f->text = parseBool(v).value_or(false) ? "true" : "false";
    });
  } else if (spec.type == Type::TextList) {
    o = cmd.add_option(names)->description(help)->type_name("strings")->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    o->each([f](const std::string& v) {
      f->changed = true;
      size_t start = 0;
      while (true) {
        size_t comma = v.find(',', start);
        // Empty items are kept: "a,,b" appends "a", "" and "b". A repeated flag appends after
        // them.
        f->list.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    });
  } else {
    // Indexed by the order of Type; the empty slots are Bool and TextList, handled above.
    static const char* typeNames[] = {"string", "", "int", "int", "uint", "uint", "duration", ""};
    o = cmd.add_option(names)->description(help)->type_name(typeNames[int(spec.type)])->expected(1);
    Type t = spec.type;
    o->check(CLI::Validator([t](std::string& v) { return checkFlagValue(t, v); }, "", ""));
    o->each([f](const std::string& v) {
      f->changed = true;
      f->text = v;
    });
  }
  return f;
}

}  // namespace vyn::util::settings
