#include "params/confp/generic/generic.h"

#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "json/json.h"
#include "params/types/selvane/selvane.h"
#include "params/types/torvane/torvane.h"

namespace quenbar::generic {

namespace {

// A lenient scan of raw JSON text: it finds member names and skips values by
// their brackets and quotes, checking nothing else. One pass over the text
// answers every path, so a large genesis document is scanned once, not once
// per path.
// Member names with the position of their value. Only the names a path
// asks for are kept, each looked up in a small set: a "config" object may
// hold a million names, and comparing each with the names before it, or
// keeping them all, is what made a large document slow. Names are views
// into the text, or into the scanner's own copies of names written with
// escapes.
using MemberMap = std::unordered_map<std::string_view, size_t>;
using NameSet = std::unordered_set<std::string_view>;

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The member names of the object at the current position that are in
  // `wanted`, each with the position of its value; the first of equal names
  // is kept. False when the text there is not an object as far as the scan
  // can tell.
  bool Members(const NameSet& wanted, MemberMap& out) {
    SkipSpace();
    if (!Eat('{')) return false;
    for (;;) {
      SkipSpace();
      if (Eat('}')) return true;
      if (Peek() != '"') return false;
      size_t start = i_;
      if (!SkipString()) return false;
      std::string_view raw = s_.substr(start, i_ - start);
      std::string_view name = raw.substr(1, raw.size() - 2);
      if (name.find('\\') != std::string_view::npos) {
        if (auto unquoted = common::UnquoteJSONString(raw)) name = unescaped_.emplace_back(std::move(*unquoted));
      }
      SkipSpace();
      if (!Eat(':')) return false;
      SkipSpace();
      if (wanted.contains(name)) out.try_emplace(name, i_);
      if (!SkipValue()) return true;  // what was found so far stands
      SkipSpace();
      if (Eat(',')) continue;
      return true;
    }
  }

  void Seek(size_t pos) { i_ = pos; }

 private:
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  void SkipSpace() {
    while (i_ < s_.size() && common::IsJSONSpace(s_[i_])) ++i_;
  }
  bool SkipString() {
    i_ = json::StringTokenEnd(s_, i_);
    if (i_ != std::string_view::npos) return true;
    i_ = s_.size();
    return false;
  }
  bool SkipValue() {
    char c = Peek();
    if (c == '"') return SkipString();
    if (c == '{' || c == '[') {
      int depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (d == '"') {
          if (!SkipString()) return false;
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' &&
           s_[i_] != '\t' && s_[i_] != '\n' && s_[i_] != '\r') {
      ++i_;
    }
    return i_ < s_.size();
  }

  std::string_view s_;
  size_t i_ = 0;
  std::deque<std::string> unescaped_;  // stable addresses for the views
};

// Member names at the top level and inside the top-level objects that the
// paths go through; the names may point into the scanner, which must
// outlive them.
struct PresentPaths {
  MemberMap top;
  std::unordered_map<std::string_view, MemberMap> nested;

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

// The names of `paths` that are present; each path is one name or a parent
// and a name joined by a dot.
PresentPaths Scan(Scanner& scanner, std::initializer_list<std::span<const std::string_view>> paths) {
  const WantedNames wanted = Wanted(paths);
  PresentPaths p;
  if (!scanner.Members(wanted.top, p.top)) return p;
  for (const auto& [parent, names] : wanted.nested) {
    auto it = p.top.find(parent);
    if (it == p.top.end()) continue;
    scanner.Seek(it->second);
    scanner.Members(names, p.nested[parent]);
  }
  return p;
}

// The same names found by the JSON layer's reading of the document, which
// passes over every other value; they are views into the document, valid
// while its reading lasts. The first member of a name counts, and a parent
// that is not an object holds no names, as for the scanner.
Result<PresentPaths> Walk(json::Value& root, const WantedNames& wanted) {
  PresentPaths p;
  if (root.kind() != json::Kind::kObject) {
    RETURN_IF_ERROR(root.Skip());
    return p;
  }
  RETURN_IF_ERROR(root.ForEachMember([&](std::string_view name, json::Value& v) -> Result<void> {
    if (!wanted.top.contains(name) || !p.top.try_emplace(name, 0).second) return v.Skip();
    auto parent = wanted.nested.find(name);
    if (parent == wanted.nested.end() || v.kind() != json::Kind::kObject) return v.Skip();
    MemberMap& names = p.nested[name];
    return v.ForEachMember([&](std::string_view inner, json::Value& m) -> Result<void> {
      if (parent->second.contains(inner)) names.try_emplace(inner, 0);
      return m.Skip();
    });
  }));
  return p;
}

bool AnyPresent(const PresentPaths& p, std::span<const std::string_view> paths) {
  for (std::string_view path : paths) {
    if (p.Has(path)) return true;
  }
  return false;
}

// The winning case of the present paths.
std::optional<Layout> Decide(const PresentPaths& p) {
  if (AnyPresent(p, selvaneSchemaSuffice) && !AnyPresent(p, selvaneSchemaMustNot)) return Layout::kSelvane;
  if (AnyPresent(p, torvaneSchemaSuffice) && !AnyPresent(p, torvaneSchemaMustNot)) return Layout::kTorvane;
  return std::nullopt;
}

constexpr std::initializer_list<std::span<const std::string_view>> kSchemaPaths = {
    selvaneSchemaSuffice, selvaneSchemaMustNot, torvaneSchemaSuffice, torvaneSchemaMustNot};

}  // namespace

bool AsMapHasAnyKey(std::string_view json, std::span<const std::string_view> paths) {
  Scanner scanner(json);
  return AnyPresent(Scan(scanner, {paths}), paths);
}

Result<Layout> DetectLayout(std::string_view json) {
  Scanner scanner(json);
  if (std::optional<Layout> layout = Decide(Scan(scanner, kSchemaPaths))) return *layout;
  return Unexpected(ErrInvalidConfiguratorSchema);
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
