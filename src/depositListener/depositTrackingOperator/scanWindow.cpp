/*
 * Keeps width_ between 1 and max_ from the outcomes reported to Narrow and Succeeded, which share
 * the success run and the probing state.
 */
#include "depositListener/depositTrackingOperator/scanWindow.hpp"

#include <algorithm>

namespace depositListener::depositTrackingOperator {

ScanWindow::ScanWindow(uint64_t max) : max_(std::max<uint64_t>(max, 1)), width_(max_) {}

bool ScanWindow::Narrow(uint64_t blocks) {
  successes_ = 0;
  if (probing_) growAfter_ = std::min(growAfter_ * 2, kMaxGrowAfter);
  probing_ = false;
  if (blocks <= 1) return false;
  width_ = std::min(width_, blocks) / 2;
  return true;
}

bool ScanWindow::Succeeded(uint64_t blocks) {
  if (blocks < width_) return false;
  if (probing_) growAfter_ = kGrowAfter;
  probing_ = false;
  if (width_ == max_ || ++successes_ < growAfter_) return false;
  successes_ = 0;
  // Comparing with half of max_ caps the step without overflow: with max 100, 12 grows to 24, 48,
  // 96, then 100.
  width_ = width_ > max_ / 2 ? max_ : width_ * 2;
  probing_ = true;
  return true;
}

}  // namespace depositListener::depositTrackingOperator
