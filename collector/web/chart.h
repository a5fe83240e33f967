// Bar charts drawn on the server as inline SVG, so that a page needs no
// script: one horizontal bar per value, its label and count beside it. A
// pure formatter; labels are escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck::collector {

struct Bar {
  std::string_view Label;
  std::int64_t Value = 0;
};

// A <figure> holding the title and an <svg id="id"> with one
// <rect class="bar"> per bar, in the given order; the longest bar is the
// largest value, and a zero draws a bar of no width.
std::string barChart(std::string_view id, std::string_view title, const std::vector<Bar>& bars);

}  // namespace netcheck::collector
