/*
 * Runs FindAddresses over two tables of named texts and compares what it finds with the expected
 * addresses. Each table goes to one helper, which turns the returned spans back into pieces of the
 * text and compares the whole list. A wrong order, a duplicate or an extra address therefore fails
 * as surely as one not found. The first table covers plain text and its punctuation, the second
 * covers slashes and URLs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/address.h"

namespace brezlin::pages {
namespace {

// Everything here is a view or pointer into string literals, so a row owns no text and can be
// built freely. A text runs up to its first NUL, because it is made from a plain literal.
struct AddressCase {
  const char* name;
  std::string_view text;
  std::vector<std::string_view> addresses;
};

// Takes the array by reference so that N is deduced and a table can grow without a count beside
// it.
template <std::size_t N>
void ExpectFound(const AddressCase (&cases)[N]) {
  for (const AddressCase& c : cases) {
    std::vector<std::string_view> found;
    for (const AddressSpan span : FindAddresses(c.text)) {
      found.push_back(c.text.substr(span.begin, span.end - span.begin));
    }
    EXPECT_EQ(found, c.addresses) << c.name;
  }
}

// Literals are split after some byte escapes, and some letters are written as \x61, because a hex
// escape swallows every hex digit after it: "\xBF" followed directly by "anna" would read the a as
// part of the number. In the "chained" row the domain of the first address is not used again as
// the local part of a second.
TEST(FindAddresses, takes_what_harvesters_take_and_no_more) {
  // clang-format off
  const AddressCase cases[] = {
      {"plain", "anna@example.org", {"anna@example.org"}},
      {"in_a_sentence", "Write to anna@example.org, or not.", {"anna@example.org"}},
      {"sentence_end_dot", "Mail anna@example.org.", {"anna@example.org"}},
      {"subdomain_and_plus", "a.b+c@mail.example.co.uk", {"a.b+c@mail.example.co.uk"}},
      {"leading_dot_dropped", ".anna@example.org", {"anna@example.org"}},
      {"script_quotes_dropped", "['anna@example.org', `bo'b@example.net`]",
       {"anna@example.org", "bo'b@example.net"}},
      {"quote_opened_after_an_equals_sign", "var b='bob@example.org';", {"bob@example.org"}},
      {"backtick_opened_after_a_bracket", "f(`bob@example.org`)", {"bob@example.org"}},
      {"apostrophe_inside_a_name", "o'brien@example.org", {"o'brien@example.org"}},
      {"two_addresses", "a@b.cd;e@f.gh", {"a@b.cd", "e@f.gh"}},
      {"international", "\xC5\x82ukasz@przyk\xC5\x82\x61\x64.pl",
       {"\xC5\x82ukasz@przyk\xC5\x82\x61\x64.pl"}},
      {"byte_order_mark_before", "\xEF\xBB\xBF" "anna@example.org", {"anna@example.org"}},
      {"curly_quotes_around", "\xE2\x80\x9C" "anna@example.org\xE2\x80\x9D", {"anna@example.org"}},
      {"no_break_spaces_around", "\xC2\xA0" "anna@example.org\xC2\xA0", {"anna@example.org"}},
      {"ill_formed_byte_before", "\xFF" "anna@example.org", {"anna@example.org"}},
      {"no_dot_in_domain", "anna@localhost", {}},
      {"one_letter_top_level", "a@b.c", {}},
      {"digit_top_level", "a@1.23", {}},
      {"empty_local_part", " @example.org", {}},
      {"double_dot_domain", "a@b..org", {}},
      {"handle_not_address", "@anna and @bob", {}},
      {"at_at", "a@@b.org", {}},
      {"chained", "a@b.org@c.org", {"a@b.org"}},
  };
  // clang-format on
  ExpectFound(cases);
}

TEST(FindAddresses, reads_a_url_as_a_url_and_other_slashes_as_before) {
  // clang-format off
  const AddressCase cases[] = {
      {"list_archive_path", "http://www.mail-archive.com/sqlite-users@sqlite.org/msg16931.html",
       {"sqlite-users@sqlite.org"}},
      {"list_as_a_folder", "https://lore.kernel.org/list@vger.kernel.org/", {"list@vger.kernel.org"}},
      {"user_in_the_authority", "ftp://anonymous@ftp.example.org/pub", {"anonymous@ftp.example.org"}},
      {"scheme_relative", "<a href=\"//cdn.example.org/u/anna@example.org\">",
       {"anna@example.org"}},
      {"query_value", "https://example.org/?to=chris@example.org", {"chris@example.org"}},
      {"query_after_a_path", "https://example.org/form?a=1&to=chris@example.org",
       {"chris@example.org"}},
      {"nothing_after_the_last_slash", "http://example.org/@example.com", {}},
      {"dot_after_the_last_slash", "http://example.org/.anna@example.org", {"anna@example.org"}},
      {"mailto_is_no_such_url", "mailto:anna@example.org", {"anna@example.org"}},
      {"after_a_url", "see http://example.com/ and user@example.org", {"user@example.org"}},
      {"slashes_inside_a_run", "a//b@example.org", {"a//b@example.org"}},
      {"path_without_a_url", "path/to/anna@example.org", {"path/to/anna@example.org"}},
      // What one rule leaves is read by the others again: the address reads
      // the same alone as in its run.
      {"quoted_scheme_relative", "src='//cdn.example.org/anna@example.org'",
       {"anna@example.org"}},
      {"nothing_in_a_quoted_url", "'//@example.org", {}},
      {"dot_before_a_scheme_relative_url", ".//cdn.example.org/anna@example.org",
       {"anna@example.org"}},
  };
  // clang-format on
  ExpectFound(cases);
}

}  // namespace
}  // namespace brezlin::pages
