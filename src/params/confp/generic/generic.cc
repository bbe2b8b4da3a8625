#include "params/confp/generic/generic.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/json.h"
#include "params/confp/generic/scan.h"
#include "params/types/selvane/selvane.h"
#include "params/types/torvane/torvane.h"

namespace quenbar::generic {

namespace {

using NameSet = std::unordered_set<std::string_view>;

// Member names at the top level and inside the top-level objects that the
// paths go through, found by a reading of the document: views into it.
struct PresentPaths {
  NameSet top;
  std::unordered_map<std::string_view, NameSet> nested;

  bool Has(std::string_view path) const {
    size_t dot = path.find('.');
    if (dot == std::string_view::npos) return top.contains(path);
    auto it = nested.find(path.substr(0, dot));
    return it != nested.end() && it->second.contains(path.substr(dot + 1));
  }
};

// The names the paths ask for: at the top level, and under each parent a
// path goes through.
struct WantedNames {
  NameSet top;
  std::unordered_map<std::string_view, NameSet> nested;
};

WantedNames Wanted(std::initializer_list<std::span<const std::string_view>> paths) {
  WantedNames w;
  for (auto list : paths) {
    for (std::string_view path : list) {
      size_t dot = path.find('.');
      w.top.insert(path.substr(0, dot));
      if (dot != std::string_view::npos) w.nested[path.substr(0, dot)].insert(path.substr(dot + 1));
    }
  }
  return w;
}

// The names found by the JSON layer's reading of the document, which passes
// over every other value; valid while its reading lasts. The first member of
// a name counts, and a parent that is not an object holds no names, as for
// the scan.
Result<PresentPaths> Walk(json::Value& root, const WantedNames& wanted) {
  PresentPaths p;
  if (root.kind() != json::Kind::kObject) {
    RETURN_IF_ERROR(root.Skip());
    return p;
  }
  RETURN_IF_ERROR(root.ForEachMember([&](std::string_view name, json::Value& v) -> Result<void> {
    if (!wanted.top.contains(name) || !p.top.insert(name).second) return v.Skip();
    auto parent = wanted.nested.find(name);
    if (parent == wanted.nested.end() || v.kind() != json::Kind::kObject) return v.Skip();
    NameSet& names = p.nested[name];
    return v.ForEachMember([&](std::string_view inner, json::Value& m) -> Result<void> {
      if (parent->second.contains(inner)) names.insert(inner);
      return m.Skip();
    });
  }));
  return p;
}

template <class Paths>
bool AnyPresent(const Paths& p, std::span<const std::string_view> paths) {
  for (std::string_view path : paths) {
    if (p.Has(path)) return true;
  }
  return false;
}

// The winning case of the present paths.
template <class Paths>
std::optional<Layout> Decide(const Paths& p) {
  if (AnyPresent(p, selvaneSchemaSuffice) && !AnyPresent(p, selvaneSchemaMustNot)) return Layout::kSelvane;
  if (AnyPresent(p, torvaneSchemaSuffice) && !AnyPresent(p, torvaneSchemaMustNot)) return Layout::kTorvane;
  return std::nullopt;
}

constexpr std::initializer_list<std::span<const std::string_view>> kSchemaPaths = {
    selvaneSchemaSuffice, selvaneSchemaMustNot, torvaneSchemaSuffice, torvaneSchemaMustNot};

// Every path of the cases, in one list for the scan.
const std::vector<std::string_view>& AllSchemaPaths() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v;
    for (auto list : kSchemaPaths) v.insert(v.end(), list.begin(), list.end());
    return v;
  }();
  return all;
}

// The scan's answers as the cases ask for them.
struct Scanned {
  const PathScan& scan;
  bool Has(std::string_view path) const { return scan.Present(path); }
};

}  // namespace

LayoutScan::LayoutScan() : scan_(AllSchemaPaths()) {}

Result<Layout> LayoutScan::End() const {
  if (std::optional<Layout> layout = Decide(Scanned{scan_})) return *layout;
  return Unexpected(ErrInvalidConfiguratorSchema);
}

bool AsMapHasAnyKey(std::string_view json, std::span<const std::string_view> paths) {
  PathScan scan(paths);
  scan.Feed(json);
  return AnyPresent(Scanned{scan}, paths);
}

Result<Layout> DetectLayout(std::string_view json) {
  LayoutScan scan;
  scan.Feed(json);
  return scan.End();
}

Result<std::optional<Layout>> LayoutOf(json::Value& root) {
  static const WantedNames wanted = Wanted(kSchemaPaths);
  ASSIGN_OR_RETURN(PresentPaths p, Walk(root, wanted));
  return Decide(p);
}

std::unique_ptr<ctypes::ChainConfigurator> NewConfigurator(Layout layout) {
  if (layout == Layout::kSelvane) return std::make_unique<selvane::SelvaneChainConfig>();
  return std::make_unique<torvane::ChainConfig>();
}

Result<std::unique_ptr<ctypes::ChainConfigurator>> UnmarshalChainConfigurator(std::string_view json) {
  ASSIGN_OR_RETURN(Layout layout, DetectLayout(json));
  std::unique_ptr<ctypes::ChainConfigurator> conf = NewConfigurator(layout);
  RETURN_IF_ERROR(json::Parse(json, [&](json::Value& v) { return json::ReadValue(v, *conf); }));
  return conf;
}

}  // namespace quenbar::generic
