// Web capture: a page the host captured in its browser becomes its reading content (title,
// plain text, Markdown, word count, confidence), or a verdict that the text cannot be read
// from the tree (drawn into a canvas, or written in private-use codes of the page's own
// font) with a selector and hash of the region, for the host to find in its live page.
// Chrome is removed by role, name or link and button density only; footnotes and quotes
// are protected.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/data_error.h"
#include "json/value.h"
#include "base/shared_names.h"
#include "formats/html.h"

namespace data::web_source {

inline constexpr size_t kMinTextWeight = 40;
inline constexpr uint64_t kButtonBarMaxExtraWords = 20;
inline constexpr double kLinkDensityMin = 0.8;
inline constexpr size_t kLinkBlockMaxOtherText = 40;
inline constexpr size_t kGalleryTextPerLink = 20;
inline constexpr size_t kObfuscatedMinPrivateUse = 20;
inline constexpr double kLargeCanvasMinPx = 400;
inline constexpr uint64_t kHighConfidenceMinWords = 300;
inline constexpr uint64_t kMediumConfidenceMinWords = 100;
inline constexpr uint64_t kStructuredMinWords = 40;
inline constexpr size_t kContentSampleUtf16 = 200;
inline constexpr double kObfuscatedMinShare = 0.05;
inline constexpr size_t kPageObfuscatedMinPrivateUse = 40;

// Words plus private-use characters of the element's text.
uint64_t text_weight(const html::Node& element);

// Removes invisible content and page chrome from the page in place.
void prune_page(html::Document& page);

// The "div" elements within scope (the page when null) with at least kMinTextWeight of
// text of their own: no block descendants and no links.
std::vector<html::Node*> leaf_text_blocks(html::Document& page, html::Node* scope);

struct ContentRoot {
  html::Node* root = nullptr;
  bool from_paragraphs = false;
  size_t leaf_blocks = 0;
};
ContentRoot choose_content_root(html::Document& page, html::Node* body);

// A number of CSS pixels declared by the attribute or a style declaration, the larger one.
double declared_dimension(const html::Node& element, std::string_view name);
double parse_leading_number(std::string_view text);
// Text with "\n\n" after each block element below the element.
std::string collect_block_text(const html::Node& element);
bool is_capture_container(html::Node* element);
bool is_high_confidence(const json::Value& extraction);

// The capture record {"extracted", ["unreadable", ["captureSelector", "captureContentHash"]]}.
Result<json::Value> capture_page(std::string_view html);

}  // namespace data::web_source
