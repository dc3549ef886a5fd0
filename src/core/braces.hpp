// Texts with parts named in braces, "at most {max_pixels} pixels", filled in.
#pragma once

#include <string>

namespace veldr {

// The text with each part in braces replaced by what value gives for its
// name, in one pass, so that what is filled in is never read as a part.
template <class Value>
std::string fill_braces(const std::string& text, Value value) {
    std::string filled;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t open = text.find('{', at), close = text.find('}', open);
        if (open == std::string::npos || close == std::string::npos) {
            filled += text.substr(at);
            break;
        }
        filled += text.substr(at, open - at) + value(text.substr(open + 1, close - open - 1));
        at = close + 1;
    }
    return filled;
}

}  // namespace veldr
