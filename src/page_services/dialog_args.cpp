/*
 * Turns the JSON arguments of a dialog call into a typed request, or into an ArgumentError that
 * names the argument and the reason. The small readers share one convention: an empty optional
 * means success, a Failure carries the text, and the result goes to an out parameter that stays as
 * it was when the member is absent or null. Parsing stops at the first failure and drops what was
 * read so far. Open and save share parse_panel_args, whose flag decides whether the open-only
 * options are read.
 */
#include "page_services/dialog_args.h"

#include <algorithm>
#include <cctype>

namespace korvanta::page_services {

namespace {

using nlohmann::json;

// A string is quoted with its value so that the message shows what the page sent; other types give
// only their name. The default case covers the library's remaining kinds, such as binary.
std::string type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string `" + value.get<std::string>() + "`";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "value";
  }
}

std::string invalid_type(const json& value, const std::string& expected) {
  return "invalid type: " + type_name(value) + ", expected " + expected;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A failed read: the reason, with the path inside the record when the value is nested.
struct Failure {
  std::string reason;
};

// An optional member: absent or null gives std::nullopt.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // The pointer leads into the caller's object, so it is valid only while that object lives
  // unchanged.
  return &*it;
}

// `where` goes in front of the reason to locate a nested value: a title of 5 gives "`title`:
// invalid type: number, expected a string". Callers reading a top-level argument leave it empty,
// since ArgumentError already names it.
std::optional<Failure> read_string(const json& object, const char* key, std::optional<std::string>& out,
                                   const std::string& where = {}) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) return Failure{where + invalid_type(*value, "a string")};
  out = value->get<std::string>();
  return std::nullopt;
}

std::optional<Failure> read_bool(const json& object, const char* key, std::optional<bool>& out,
                                 const std::string& where) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) return Failure{where + invalid_type(*value, "a boolean")};
  out = value->get<bool>();
  return std::nullopt;
}

std::optional<Failure> read_choice(const json& object, const char* key, const std::vector<std::string>& choices,
                                   std::optional<std::string>& out, const std::string& where) {
  if (auto f = read_string(object, key, out, where)) return f;
  // An absent member passes, as `out` is then empty. The comparison is case-sensitive: "Copy" for
  // `fileAccessMode` gives "unknown variant `Copy`, expected one of `copy`, `scoped`". The
  // rejected text stays in `out`, so callers must drop the record on failure.
  if (out && std::find(choices.begin(), choices.end(), *out) == choices.end()) {
    std::string list;
    for (const auto& c : choices) list += (list.empty() ? "`" : ", `") + c + "`";
    return Failure{where + "unknown variant `" + *out + "`, expected one of " + list};
  }
  return std::nullopt;
}

// An exact_size of 0 accepts any length, even an empty array. Items are appended, so `out` has to
// start empty for the length check to hold for it as well.
std::optional<Failure> read_string_array(const json& value, std::size_t exact_size, std::vector<std::string>& out,
                                         const std::string& where) {
  if (!value.is_array()) return Failure{where + invalid_type(value, "an array of strings")};
  if (exact_size != 0 && value.size() != exact_size)
    return Failure{where + "invalid length " + std::to_string(value.size()) + ", expected " +
                   std::to_string(exact_size) + " strings"};
  for (const auto& item : value) {
    if (!item.is_string()) return Failure{where + invalid_type(item, "a string")};
    out.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

// Takes two forms: a plain string for the sets with fixed labels, such as "YesNo", and an object
// with one key for those with custom labels, such as {"OkCancelCustom": ["Save", "Discard"]}. A
// known name in the wrong form gets its own message, so the caller can tell it from a misspelled
// one.
std::variant<ButtonSet, Failure> read_buttons(const json& value) {
  static const std::vector<std::string> kNames = {"Ok",       "OkCancel",       "YesNo",
                                                  "YesNoCancel", "OkCustom", "OkCancelCustom",
                                                  "YesNoCancelCustom"};
  auto unknown = [](const std::string& name) {
    return Failure{"unknown variant `" + name +
                   "`, expected one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`, `OkCustom`, `OkCancelCustom`, "
                   "`YesNoCancelCustom`"};
  };
  if (value.is_string()) {
    const auto name = value.get<std::string>();
    if (name == "Ok") return ButtonSet::ok();
    if (name == "OkCancel") return ButtonSet::ok_cancel();
    if (name == "YesNo") return ButtonSet::yes_no();
    if (name == "YesNoCancel") return ButtonSet::yes_no_cancel();
    // The four fixed sets have returned above, so a name found here is one of the custom ones.
    if (std::find(kNames.begin(), kNames.end(), name) != kNames.end())
      return Failure{"button set `" + name + "` needs its labels, given as an object"};
    return unknown(name);
  }
  if (!value.is_object()) return Failure{invalid_type(value, "a button set name or an object")};
  // This also turns away an empty object, which makes it valid to read the first entry below.
  if (value.size() != 1) return Failure{"expected an object with exactly one key naming the button set"};
  const auto entry = value.begin();
  const std::string name = entry.key();
  const nlohmann::json& labels_value = entry.value();
  std::vector<std::string> labels;
  // The single label is a bare string here, not an array of one.
  if (name == "OkCustom") {
    if (!labels_value.is_string()) return Failure{"`OkCustom`: " + invalid_type(labels_value, "a string")};
    return ButtonSet::ok_custom(labels_value.get<std::string>());
  }
  if (name == "OkCancelCustom") {
    // The exact length of 2 is what makes labels[0] and labels[1] valid; the three-label set below
    // relies on its 3 in the same way.
    if (auto f = read_string_array(labels_value, 2, labels, "`OkCancelCustom`: ")) return *f;
    return ButtonSet::ok_cancel_custom(labels[0], labels[1]);
  }
  if (name == "YesNoCancelCustom") {
    if (auto f = read_string_array(labels_value, 3, labels, "`YesNoCancelCustom`: ")) return *f;
    return ButtonSet::yes_no_cancel_custom(labels[0], labels[1], labels[2]);
  }
  // Only the fixed sets can still match here, for example {"YesNo": []}.
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end())
    return Failure{"button set `" + name + "` takes no labels; give it as a string"};
  return unknown(name);
}

// Both fields of a filter are required, and one bad filter fails the whole list. An absent or null
// `filters` leaves `out` empty.
std::optional<Failure> read_filters(const json& options, std::vector<FileFilter>& out) {
  const json* value = member(options, "filters");
  if (!value) return std::nullopt;
  if (!value->is_array()) return Failure{"`filters`: " + invalid_type(*value, "an array of filters")};
  for (const auto& entry : *value) {
    const std::string where = "`filters`: ";
    if (!entry.is_object()) return Failure{where + invalid_type(entry, "a filter object")};
    FileFilter filter;
    // find is used instead of member, so a null name is reported as a wrong type and not as a
    // missing field.
    auto name = entry.find("name");
    if (name == entry.end()) return Failure{where + "missing field `name`"};
    if (!name->is_string()) return Failure{where + "`name`: " + invalid_type(*name, "a string")};
    filter.name = name->get<std::string>();
    auto extensions = entry.find("extensions");
    if (extensions == entry.end()) return Failure{where + "missing field `extensions`"};
    // With size 0, a filter may list no extensions at all.
    if (auto f = read_string_array(*extensions, 0, filter.extensions, where + "`extensions`: ")) return f;
    out.push_back(std::move(filter));
  }
  return std::nullopt;
}

// Errors are filed under the argument "options", whichever field failed; the field itself is named
// inside the reason.
std::variant<PanelOptions, ArgumentError> parse_panel_args(const json& args, bool open) {
  auto error = [](std::string reason) { return ArgumentError{"options", std::move(reason)}; };
  if (!args.is_object()) return error(invalid_type(args, "an argument object"));
  auto found = args.find("options");
  // The record is required even when it would be empty: {} passes, while null is found here and
  // then fails the object check.
  if (found == args.end()) return error("missing required key options");
  const json& options = *found;
  if (!options.is_object()) return error(invalid_type(options, "an options object"));

  PanelOptions out;
  // Carries each optional boolean to a plain field that defaults to false. It must be reset
  // between reads, because read_bool leaves it alone when the key is absent: without the reset,
  // {"multiple": true} would set directory to true as well.
  std::optional<bool> flag;
  if (auto f = read_string(options, "title", out.title, "`title`: ")) return error(f->reason);
  if (auto f = read_filters(options, out.filters)) return error(f->reason);
  if (auto f = read_string(options, "defaultPath", out.default_path, "`defaultPath`: ")) return error(f->reason);
  if (auto f = read_bool(options, "canCreateDirectories", out.can_create_directories, "`canCreateDirectories`: "))
    return error(f->reason);
  if (!open) return out;  // save reads nothing else; the rest of the record is ignored

  if (auto f = read_bool(options, "multiple", flag, "`multiple`: ")) return error(f->reason);
  out.multiple = flag.value_or(false);
  flag.reset();
  if (auto f = read_bool(options, "directory", flag, "`directory`: ")) return error(f->reason);
  out.directory = flag.value_or(false);
  flag.reset();
  if (auto f = read_bool(options, "recursive", flag, "`recursive`: ")) return error(f->reason);
  out.recursive = flag.value_or(false);
  if (auto f = read_choice(options, "pickerMode", {"document", "media", "image", "video"}, out.picker_mode,
                           "`pickerMode`: "))
    return error(f->reason);
  if (auto f = read_choice(options, "fileAccessMode", {"copy", "scoped"}, out.file_access_mode,
                           "`fileAccessMode`: "))
    return error(f->reason);
  return out;
}

}  // namespace

// Here the fields are arguments of their own, so each error carries the name of the one that
// failed.
std::variant<MessageDialogRequest, ArgumentError> parse_message_args(const json& args) {
  if (!args.is_object()) return ArgumentError{"message", invalid_type(args, "an argument object")};
  MessageDialogRequest request;

  // The message is required, so null is a type error here, whereas a null title, kind or buttons
  // counts as absent.
  auto message = args.find("message");
  if (message == args.end()) return ArgumentError{"message", "missing required key message"};
  if (!message->is_string()) return ArgumentError{"message", invalid_type(*message, "a string")};
  request.message = message->get<std::string>();

  if (auto f = read_string(args, "title", request.title)) return ArgumentError{"title", f->reason};

  std::optional<std::string> kind;
  if (auto f = read_string(args, "kind", kind)) return ArgumentError{"kind", f->reason};
  // Without a kind the request keeps its default level. Case is ignored, so "WARNING" gives
  // Warning, and an unknown word such as "fatal" gives Info instead of an error.
  if (kind) {
    const std::string level = lower(*kind);
    request.level = level == "error" ? MessageLevel::Error
                    : level == "warning" ? MessageLevel::Warning
                                         : MessageLevel::Info;
  }

  // When no buttons are given, the request keeps its default set.
  if (const json* buttons = member(args, "buttons")) {
    auto set = read_buttons(*buttons);
    if (auto* f = std::get_if<Failure>(&set)) return ArgumentError{"buttons", f->reason};
    request.buttons = std::get<ButtonSet>(std::move(set));
  }
  return request;
}

std::variant<PanelOptions, ArgumentError> parse_open_args(const json& args) { return parse_panel_args(args, true); }
std::variant<PanelOptions, ArgumentError> parse_save_args(const json& args) { return parse_panel_args(args, false); }

}  // namespace korvanta::page_services
