// The three listing templates as one text, so that a forked child can hand
// the set it found back to the test.
#pragma once

#include <optional>
#include <string>

#include "listing/listing.hpp"

namespace listing_test {

/// The three texts, each as its length, ':' and its bytes.
std::string encode_templates(const listing_templates& templates);
/// The inverse of encode_templates; nothing when text is not such an encoding.
std::optional<listing_templates> decode_templates(const std::string& text);

}  // namespace listing_test
