// The fixed file bench/build_time.sh compiles beside a build, so that its
// figure can be read against how fast this machine compiles right now: the
// standard headers most of the tree's files include, and a little code
// that uses them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace {

struct Entry {
  std::string Name;
  std::optional<std::int64_t> Value;
  std::variant<std::monostate, double, std::string> Extra;
};

std::string describe(const std::vector<Entry>& entries) {
  std::map<std::string, std::int64_t, std::less<>> totals;
  std::unordered_map<std::string, std::size_t> counts;
  for (const Entry& entry : entries) {
    totals[entry.Name] += entry.Value.value_or(0);
    ++counts[entry.Name];
  }
  std::vector<std::pair<std::string, std::int64_t>> sorted(totals.begin(), totals.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  std::ostringstream out;
  for (const auto& [name, total] : sorted)
    out << name << ' ' << total << ' ' << counts[name] << '\n';
  return out.str();
}

}  // namespace

int main(int argc, char**) {
  auto entries = std::make_unique<std::vector<Entry>>();
  entries->push_back({"a", argc, 1.5});
  entries->push_back({"b", std::nullopt, std::string("x")});
  const auto start = std::chrono::steady_clock::now();
  std::string text = describe(*entries);
  std::thread worker([&text] { text += "done\n"; });
  worker.join();
  const auto spent = std::chrono::steady_clock::now() - start;
  return text.empty() || spent.count() < 0 ? 1 : 0;
}
