// Plain checks of a text's shape for tests, in place of regular expressions
// (std::regex costs a test unit seconds of compile time).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::testing {

// `text` has exactly the shape `shape`, character by character: '#' stands for
// any digit, '@' for an upper-case ASCII letter or a digit, every other
// character for itself.
bool has_shape(std::string_view text, std::string_view shape);

// How many times `needle` (not empty) occurs in `text`, overlaps counted.
std::size_t count_of(std::string_view text, std::string_view needle);

// `text` in ASCII lower case with each run of white space made one space.
std::string squeezed_lower(std::string_view text);

}  // namespace qv::testing
