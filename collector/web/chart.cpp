/*
 * Draws a horizontal bar chart as inline SVG inside a figure with a caption. Each bar gets a row
 * with its label, a bar scaled to the largest value, and the value placed after the bar. The
 * title, id and labels are HTML-escaped.
 */
#include "collector/web/chart.h"

#include <algorithm>

#include "collector/web/escape.h"

namespace netcheck::collector {
namespace {

// The chart's geometry, in pixels.
constexpr std::int64_t kLabelWidth = 80;
// The bar of the largest value spans this width, and the others scale linearly to it.
constexpr std::int64_t kBarSpan = 300;  // the largest value's bar
constexpr std::int64_t kCountWidth = 70;
constexpr std::int64_t kRowHeight = 28;
constexpr std::int64_t kBarHeight = 20;
constexpr std::string_view kBarColour = "#3b6fb6";

std::string number(std::int64_t n) { return std::to_string(n); }

}  // namespace

std::string barChart(std::string_view id, std::string_view title, const std::vector<Bar>& bars) {
  std::int64_t largest = 0;
  for (const Bar& bar : bars) largest = std::max(largest, bar.Value);
  const std::int64_t width = kLabelWidth + kBarSpan + kCountWidth;
  // Rows are kRowHeight apart, starting at y=4, with 8 pixels of padding added to the height.
  const std::int64_t height = static_cast<std::int64_t>(bars.size()) * kRowHeight + 8;
  std::string svg = "<figure><figcaption>" + htmlEscape(title) + "</figcaption><svg id=\"" +
                    htmlEscape(id) + "\" class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\"" +
                    " width=\"" + number(width) + "\" height=\"" + number(height) +
                    "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
                    "\" role=\"img\" aria-label=\"" + htmlEscape(title) + "\">";
  std::int64_t y = 4;
  for (const Bar& bar : bars) {
    // Integer division truncates: a value of 5 with a largest of 10 gives 5*300/10 = 150. A
    // largest of 0 draws zero-length bars and never divides.
    const std::int64_t length = largest == 0 ? 0 : bar.Value * kBarSpan / largest;
    // The text baseline sits 5 pixels above the bar's bottom edge, so y=4 gives 19.
    const std::string baseline = number(y + kBarHeight - 5);
    const std::string label = htmlEscape(bar.Label);
    svg += "<text x=\"0\" y=\"" + baseline + "\" font-size=\"14\">" + label + "</text>";
    svg += "<rect class=\"bar\" x=\"" + number(kLabelWidth) + "\" y=\"" + number(y) +
           "\" width=\"" + number(length) + "\" height=\"" + number(kBarHeight) + "\" fill=\"" +
           std::string(kBarColour) + "\"><title>" + label + ": " + number(bar.Value) +
           "</title></rect>";
    // The count starts 6 pixels past the bar's end, so its position follows the bar's length.
    svg += "<text x=\"" + number(kLabelWidth + length + 6) + "\" y=\"" + baseline +
           "\" font-size=\"14\">" + number(bar.Value) + "</text>";
    y += kRowHeight;
  }
  svg += "</svg></figure>";
  return svg;
}

}  // namespace netcheck::collector
