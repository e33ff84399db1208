// Texts to and from the QPA module: free texts are reduced to plain letters
// and escaped before they are sent; answers are unescaped.
#pragma once

#include <string>
#include <string_view>

namespace e_tarvo_driver::driver {

// Ligatures spelled out, French accented letters reduced to their base
// letter, then & < > CR LF , replaced by ^amp; ^lt; ^gt; ^xa; ^xd; ^x2c;.
std::string encode_text(std::string_view text);

// The six escape sequences back to their characters (^amp; last).
std::string unescape_text(std::string_view text);

}  // namespace e_tarvo_driver::driver
