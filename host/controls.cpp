#include "host/controls.h"

#include <charconv>

#include "host/numbers.h"

namespace vantrel {

void HeadlessCheckBox::click() {
  state_ = state_ == kOnState ? kOffState : kOnState;
  sendAction();
}

float HeadlessTextField::floatValue() const { return parseLeadingFloat(text_); }

void HeadlessTextField::setFloatValue(float value) {
  // Shortest text that reads back as the same float.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  text_ = ec == std::errc{} ? std::string(buffer, end) : std::string("0");
}

}  // namespace vantrel
