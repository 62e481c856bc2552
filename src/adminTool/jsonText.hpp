#pragma once
// JSON answers as text: re-indented for people, or one member picked out for scripts. Numbers
// and strings are kept exactly as the server wrote them, so amounts beyond 64 bits (wei) are
// never rounded through a floating-point value.
#include <optional>
#include <string>
#include <string_view>

namespace adminTool {

// The text re-indented with two spaces per level and a final newline; nothing when the text is
// not one complete JSON value.
std::optional<std::string> PrettyJSON(std::string_view text);

// The member at path ("Tx.Txhash": member Txhash of member Tx) of the JSON object in text.
// A string member comes back decoded, without quotes; any other value as its JSON text
// (re-indented when it is an object or an array). Nothing when the text is not JSON or the
// member is absent.
std::optional<std::string> JSONField(std::string_view text, std::string_view path);

}  // namespace adminTool
