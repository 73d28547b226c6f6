// Reduces a notification body to plain text.
#pragma once

#include <string>
#include <string_view>

namespace herald::markup {

// Drops everything from a "<" up to and including the next ">". A ">" outside
// a tag is kept; an unclosed "<" drops the rest of the text.
std::string strip_tags(std::string_view text);

// Decodes &amp; &lt; &gt; &quot; &apos;, one entity at a time over the whole
// text, in that order (so "&amp;lt;" ends as "<"). Nothing else is decoded.
std::string decode_entities(std::string_view text);

// Both of the above: the plain text of a body with markup.
std::string plain_text(std::string_view body);

} // namespace herald::markup
