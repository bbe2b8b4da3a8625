#include "params/confp/generic/generic.h"

#include <string>
#include <vector>

#include "common/json.h"
#include "json/json.h"
#include "params/types/selvane/selvane.h"
#include "params/types/torvane/torvane.h"

namespace quenbar::generic {

namespace {

// A lenient scan of raw JSON text: it finds member names and skips values by
// their brackets and quotes, checking nothing else. One pass over the text
// answers every path, so a large genesis document is scanned once, not once
// per path.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // The member names of the object at the current position, each with the
  // position of its value; the first of equal names is kept. False when the
  // text there is not an object as far as the scan can tell.
  bool Members(std::vector<std::pair<std::string, size_t>>& out) {
    SkipSpace();
    if (!Eat('{')) return false;
    for (;;) {
      SkipSpace();
      if (Eat('}')) return true;
      if (Peek() != '"') return false;
      size_t start = i_;
      if (!SkipString()) return false;
      std::string_view raw = s_.substr(start, i_ - start);
      auto name = common::UnquoteJSONString(raw);
      SkipSpace();
      if (!Eat(':')) return false;
      SkipSpace();
      size_t value = i_;
      bool seen = false;
      std::string key = name ? std::move(*name) : std::string(raw.substr(1, raw.size() - 2));
      for (const auto& m : out) seen = seen || m.first == key;
      if (!seen) out.emplace_back(std::move(key), value);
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
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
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
};

// Member names at the top level and inside the top-level objects that the
// paths go through.
struct PresentPaths {
  std::vector<std::pair<std::string, size_t>> top;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, size_t>>>> nested;

  bool Has(std::string_view path) const {
    size_t dot = path.find('.');
    std::string_view first = path.substr(0, dot);
    if (dot == std::string_view::npos) {
      for (const auto& m : top) {
        if (m.first == first) return true;
      }
      return false;
    }
    std::string_view rest = path.substr(dot + 1);
    for (const auto& [parent, members] : nested) {
      if (parent != first) continue;
      for (const auto& m : members) {
        if (m.first == rest) return true;
      }
    }
    return false;
  }
};

PresentPaths Scan(std::string_view json, std::span<const std::string_view> parents) {
  PresentPaths p;
  Scanner scanner(json);
  if (!scanner.Members(p.top)) return p;
  for (std::string_view parent : parents) {
    for (const auto& [name, pos] : p.top) {
      if (name != parent) continue;
      std::vector<std::pair<std::string, size_t>> members;
      scanner.Seek(pos);
      scanner.Members(members);
      p.nested.emplace_back(std::string(parent), std::move(members));
    }
  }
  return p;
}

bool AnyPresent(const PresentPaths& p, std::span<const std::string_view> paths) {
  for (std::string_view path : paths) {
    if (p.Has(path)) return true;
  }
  return false;
}

constexpr std::string_view kParents[] = {"config", "genesis"};

}  // namespace

bool AsMapHasAnyKey(std::string_view json, std::span<const std::string_view> paths) {
  std::vector<std::string_view> parents;
  for (std::string_view path : paths) {
    if (size_t dot = path.find('.'); dot != std::string_view::npos) parents.push_back(path.substr(0, dot));
  }
  return AnyPresent(Scan(json, parents), paths);
}

Result<Layout> DetectLayout(std::string_view json) {
  PresentPaths p = Scan(json, kParents);
  if (AnyPresent(p, selvaneSchemaSuffice) && !AnyPresent(p, selvaneSchemaMustNot)) return Layout::kSelvane;
  if (AnyPresent(p, torvaneSchemaSuffice) && !AnyPresent(p, torvaneSchemaMustNot)) return Layout::kTorvane;
  return Unexpected(Error(ErrInvalidConfiguratorSchema));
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
