// The scan policy of the substring search: runs the candidate kernel and compares its
// candidates, meters everything that costs, and hands the rest of the haystack over (to the
// caller, or to the two-way matcher) once the meter passes the line search.hpp states.
#include "multipart/search.hpp"

#include <algorithm>
#include <array>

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

// A listed candidate at `start` failed: when that takes the meter past its line, the scan
// changes its probes (the first time, if a better pair is found) or hands over for good.
void Searcher::Scan::failed(std::size_t start) noexcept {
  if (!meter_.failed(start, tested_, plan_.length > 64 ? compared_ : 0)) return;
  taken_ = listed_ = 0;
  resume_ = std::max(resume_, start + 1);
  if (!changed_) {
    changed_ = true;
    if (change_probes(start)) {
      meter_.extend();
      tested_ = resume_;
      reach_ = kFirstReach;
      return;
    }
  }
  two_way_ = true;
}

// The failed candidate's first difference from the needle, with the partner among the
// needle's last and first offsets and the difference's neighbours that passes fewest of the
// starts ahead; taken when it passes a quarter of what the pair in use does, or fewer.
bool Searcher::Scan::change_probes(std::size_t failed_start) noexcept {
  const std::size_t m = plan_.length;
  if (m < 3 || length_ - m + 1 <= resume_ || length_ - resume_ < kChoiceRest) return false;
  const unsigned char* needle = plan_.bytes;
  // A candidate of a needle longer than 64 bytes was compared up to its first difference.
  const std::size_t differs =
      m > 64 ? compared_ : bytes::first_mismatch(haystack_ + failed_start, needle, 0, m);
  if (differs >= m) return false;
  const std::size_t from = resume_;
  const std::size_t starts = std::min(length_ - m + 1 - from, kChoiceStarts);
  const unsigned char* ahead = haystack_ + from;
  const auto passes = [&](std::size_t a, std::size_t b) {
    std::size_t count = 0;
    for (std::size_t s = 0; s < starts; ++s) {
      count += (ahead[s + a] == needle[a]) & (ahead[s + b] == needle[b]);
    }
    return count;
  };
  const std::size_t in_use = passes(plan_.probe[0], plan_.probe[1]);
  std::size_t best = in_use;
  std::array<std::size_t, 2> chosen = plan_.probe;
  const std::size_t partners[] = {m - 1, 0, differs > 0 ? differs - 1 : differs + 1,
                                  differs + 1 < m ? differs + 1 : differs - 1};
  for (const std::size_t partner : partners) {
    if (partner == differs) continue;
    const std::size_t count = passes(differs, partner);
    if (count < best) {
      best = count;
      chosen = {std::min(differs, partner), std::max(differs, partner)};
    }
  }
  if (4 * best > in_use) return false;
  plan_.probe = chosen;
  return true;
}

std::size_t Searcher::Scan::after_failure(std::size_t start) noexcept {
  failed(start);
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
      failed(start);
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
