// The scan policy of the substring search: runs the candidate kernel and compares its
// candidates, meters everything that costs, and hands the rest of the haystack over (to the
// caller, or to the two-way matcher) once the meter passes the line search.hpp states.
#include "multipart/search.hpp"

#include <algorithm>

namespace quoril::multipart {

namespace {

// The starts a scan lists per kernel call: first this many, doubling up to the last (which
// bounds the pass a failed candidate's hand-over can leave unused).
constexpr std::size_t kFirstReach = 256;
constexpr std::size_t kLastReach = std::size_t{1} << 16;

}  // namespace

Searcher::Searcher(std::string_view needle, KernelKind kind) noexcept
    : plan_(NeedlePlan::make(needle)), kernel_(kernel_for(kind)), kind_(kind) {
  if (kernel_ == nullptr) kernel_ = kernel_for(KernelKind::kScalar);
}

TwoWayMatcher& Searcher::fallback() const noexcept {
  if (!fallback_) {
    fallback_.emplace(std::string_view(reinterpret_cast<const char*>(plan_.bytes), plan_.length),
                      kind_);
  }
  return *fallback_;
}

std::size_t Searcher::find(std::string_view haystack) const noexcept {
  return Scan(*this, haystack).next();
}

Searcher::Scan::Scan(const Searcher& searcher, std::string_view haystack, bool hand_over) noexcept
    : searcher_(searcher),
      haystack_(reinterpret_cast<const unsigned char*>(haystack.data())),
      length_(haystack.size()),
      reach_(kFirstReach),
      plan_(searcher.plan_),
      meter_(searcher.plan_.length),
      hand_over_(hand_over) {}

// For good: every start before `start` is ruled out, and the listed candidates are dropped.
void Searcher::Scan::hand_over_at(std::size_t start) noexcept {
  taken_ = listed_ = 0;
  resume_ = std::max(resume_, start);
  two_way_ = true;
}

std::size_t Searcher::Scan::after_failure(std::size_t start) noexcept {
  if (meter_.failed(start, plan_.length > 64 ? compared_ : 0)) hand_over_at(start + 1);
  return after_listed();
}

// The general case: candidates still listed, the kernel listing the next ones, the two-way
// matcher, or the end.
std::size_t Searcher::Scan::after_listed() noexcept {
  const std::size_t m = plan_.length;
  if (m == 0) {
    // An empty needle occurs at the start; the scan then ends.
    if (finished_) return kNoMatch;
    finished_ = true;
    return 0;
  }
  if (finished_ || length_ < m) {
    finished_ = true;
    return kNoMatch;
  }
  const std::size_t end = length_ - m + 1;  // one past the last start
  while (true) {
    if (two_way_) {
      if (resume_ >= end) break;
      if (hand_over_) {
        finished_ = true;
        return kHandedOver;
      }
      const std::size_t found = searcher_.fallback().find(haystack_ + resume_, length_ - resume_);
      if (found == kNoMatch) break;
      resume_ += found + m;
      return resume_ - m;
    }
    while (taken_ < listed_) {
      const std::size_t start = candidates_[taken_++];
      if (start < resume_) continue;  // inside an occurrence already found
      if (matches(start)) {
        meter_.found();
        resume_ = start + m;
        return start;
      }
      if (meter_.failed(start, m > 64 ? compared_ : 0)) {
        hand_over_at(start + 1);
        break;
      }
    }
    if (two_way_) continue;
    const std::size_t from = std::max(tested_, resume_);
    if (from >= end) break;
    const std::size_t to = end - from > reach_ ? from + reach_ : end;
    if (!meter_.pass(to - from, to)) {
      hand_over_at(from);
      continue;
    }
    reach_ = std::min(2 * reach_, kLastReach);
    const CandidateRun run = searcher_.kernel_(plan_, haystack_, from, to, candidates_.data());
    meter_.refund(to - run.next);
    listed_ = run.count;
    taken_ = 0;
    tested_ = run.next;
  }
  finished_ = true;
  return kNoMatch;
}

}  // namespace quoril::multipart
