// Calls the formatter must refuse at compile time. tests/format_check.cmake
// compiles this file once per case with -DCASE=n: case 0 must compile, every
// other case must fail with the diagnostic named on its line.
#include <string>
#include <vector>

#include "base/format.h"

void Use() {
  std::vector<int> ports{1, 2};
#if CASE == 0
  (void)base::Sprintf("%d %s %v %q %d 100%%", 1, "x", true, std::string("y"), ports);
  (void)base::Errorf("%s: %w", base::Error::New("a"), base::Error::New("b"));
#elif CASE == 1  // expect format_verb_d_needs_an_integer
  (void)base::Sprintf("%d", "x");
#elif CASE == 2  // expect format_placeholder_count_does_not_match_arguments
  (void)base::Sprintf("%s %s", 1);
#elif CASE == 3  // expect format_placeholder_count_does_not_match_arguments
  (void)base::Sprintf("%s", "x", 3);
#elif CASE == 4  // expect format_verb_d_needs_an_integer
  (void)base::Sprintf("%d", true);
#elif CASE == 5  // expect format_verb_s_or_q_needs_text_or_error
  (void)base::Sprintf("%q", ports);
#elif CASE == 6  // expect format_verb_w_needs_an_error
  (void)base::Errorf("%w", "x");
#elif CASE == 7  // expect format_has_more_than_one_w
  (void)base::Errorf("%w %w", base::Error::New("a"), base::Error::New("b"));
#elif CASE == 8  // expect format_verb_w_only_in_errorf
  (void)base::Sprintf("%w", base::Error::New("a"));
#elif CASE == 9  // expect format_verb_is_not_one_of_s_d_v_q_w
  (void)base::Sprintf("%x", 1);
#elif CASE == 10  // expect format_ends_in_a_lone_percent
  (void)base::Sprintf("100%");
#endif
}
