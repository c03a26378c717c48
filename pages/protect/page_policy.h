// PagePolicy
//
// What the Content-Security-Policy a page sets in a <meta> of its head lets
// the head elements protect adds do, by CSP's rules (script-src-elem, then
// script-src, then default-src; the same for styles; 'unsafe-inline' counts
// for nothing beside a nonce, a hash or, for scripts, 'strict-dynamic').
//   const PagePolicy policy({"script-src 'self'; style-src 'self'"});
//   !policy.AllowsInline() && policy.AllowsFiles("/brezlin.js", "/brezlin.css")
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brezlin::pages {

class PagePolicy {
 public:
  // Every policy must allow what is asked; no policy allows everything.
  explicit PagePolicy(const std::vector<std::string>& policies);

  // Inline <script> and <style> elements run and apply.
  [[nodiscard]] bool AllowsInline() const;

  // A script from `script_url` and a stylesheet from `stylesheet_url` load.
  [[nodiscard]] bool AllowsFiles(std::string_view script_url,
                                 std::string_view stylesheet_url) const;

  // Each directive's name (lower case) and its source expressions; the first
  // of a name counts.
  using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

 private:
  std::vector<Directives> policies_;
};

}  // namespace brezlin::pages
