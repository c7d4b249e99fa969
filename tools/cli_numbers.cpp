/*
 * Reads sizes and whole numbers from text with integer arithmetic alone, so a result is exact or
 * refused, not rounded. ParseSize splits the text into whole part, fraction and unit, takes the
 * unit's power of two from UnitShift and joins them in Scale. Parsers report through their return
 * value: an empty string means success, other text is the message. Bounded wraps either parser as
 * a CLI11 validator with an inclusive range.
 */
#include "cli_numbers.h"

#include <ctype.h>
#include <string.h>

namespace zandonfs::host {

namespace {

constexpr int kMaxFractionDigits = 9;

/* The power of two of a unit ("", "B", "k", "KiB", "M", ...); -1 when the unit is not one of them. */
int
UnitShift(const std::string &unit, std::string &why)
{
   if (unit.empty() || unit == "B" || unit == "b") {
      return 0;
   }
   static const char kPrefixes[] = "KMGT";
   // strchr also finds the string's terminating NUL, so a unit that begins with a NUL character
   // gives a non-null pointer; the second half of the next test catches it.
   const char *at = strchr(kPrefixes, toupper(static_cast<unsigned char>(unit[0])));
   if (at == nullptr || unit[0] == '\0') {
      why = "unknown unit '" + unit + "': use k, M, G or T (1024^n bytes)";
      return -1;
   }
   const std::string rest = unit.substr(1);
   if (rest == "B" || rest == "b") {
      why = "'" + unit + "' is ambiguous: sizes are binary, so write " + unit.substr(0, 1) + " or " +
            unit.substr(0, 1) + "iB (1024^" + std::to_string(at - kPrefixes + 1) + " bytes)";
      return -1;
   }
   if (!rest.empty() && rest != "iB" && rest != "ib") {
      why = "unknown unit '" + unit + "': use k, M, G or T (1024^n bytes)";
      return -1;
   }
   // The index in kPrefixes gives the power: K is at 0 and yields 10, T is at 3 and yields 40.
   return static_cast<int>(10 * (at - kPrefixes + 1));
}

/*
 * fraction / 10^digits * 2^shift when it is a whole number within 64 bits. A power of two has no factor 5, so
 * the fraction must hold 5^digits; what is left is a shift. (No 128-bit type in the 32-bit build.)
 */
bool
ScaleFraction(uint64_t fraction, int digits, int shift, uint64_t &out)
{
   uint64_t fives = 1;
   for (int i = 0; i < digits; i++) {
      fives *= 5;
   }
   // For "1.5k" the fraction is 5 with one digit: 5 divides by 5, leaving 1, which shifts up by 10
   // - 1 to 512. For "0.1k" the 1 is not divisible by 5, so no whole number of bytes exists.
   if (fraction % fives != 0) {
      return false;
   }
   fraction /= fives;
   // With at most nine digits and units in steps of ten, this branch serves plain bytes: "1.0"
   // passes with a zero fraction, while "0.5" leaves 1, whose low bit is set, and fails.
   if (shift < digits) {
      const uint64_t mask = (uint64_t{1} << (digits - shift)) - 1;
      out = (fraction & mask) == 0 ? fraction >> (digits - shift) : 0;
      return (fraction & mask) == 0;
   }
   const int up = shift - digits;
   // A shift by 64 or more is undefined, hence the first test; the second refuses bits that would
   // fall off the top.
   if (up >= 64 || (fraction != 0 && fraction > (UINT64_MAX >> up))) {
      return false;
   }
   out = fraction << up;
   return true;
}

/* (whole + fraction / 10^digits) * 2^shift when whole and within 64 bits. */
bool
Scale(uint64_t whole, uint64_t fraction, int digits, int shift, uint64_t &out)
{
   uint64_t part = 0;
   if (!ScaleFraction(fraction, digits, shift, part)) {
      return false;
   }
   if (whole != 0 && whole > (UINT64_MAX >> shift)) {
      return false;
   }
   const uint64_t scaled = whole << shift;
   // Both parts may fit alone and still overflow together, so the sum is tested by subtraction
   // before it is made.
   if (scaled > UINT64_MAX - part) {
      return false;
   }
   out = scaled + part;
   return true;
}

CLI::Validator
Bounded(std::string (*parse)(const std::string &, uint64_t &), uint64_t min, uint64_t max, const char *desc)
{
   return CLI::Validator(
      [parse, min, max](std::string &text) {
         uint64_t value = 0;
         std::string why = parse(text, value);
         if (why.empty() && (value < min || value > max)) {
            why = text + " is out of range: from " + std::to_string(min) + " to " + std::to_string(max);
         }
         // CLI11 converts the text after validation, so "1.5k" must become "1536" here; refused
         // text stays as typed.
         if (why.empty()) {
            text = std::to_string(value);
         }
         return why;
      },
      desc, "");
}

}  // namespace

std::string
ParseWholeNumber(const std::string &text, uint64_t &value)
{
   if (!text.empty() && text[0] == '-') {
      return text + " is negative: give 0 or more";
   }
   if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return "'" + text + "' is not a whole number";
   }
   uint64_t v = 0;
   for (char c : text) {
      const auto digit = static_cast<uint64_t>(c - '0');
      // Tests v * 10 + digit before computing it. At the last digit of 18446744073709551615 the
      // limit is 1844674407370955161, equal to v, so it passes; a final 6 lowers the limit by one
      // and is refused.
      if (v > (UINT64_MAX - digit) / 10) {
         return text + " is too large";
      }
      v = v * 10 + digit;
   }
   value = v;
   return "";
}

std::string
ParseSize(const std::string &text, uint64_t &bytes)
{
   if (!text.empty() && text[0] == '-') {
      return text + " is negative: give 0 or more bytes";
   }
   size_t at = text.find_first_not_of("0123456789");
   const std::string wholeText = text.substr(0, at);
   std::string fractionText;
   if (at != std::string::npos && text[at] == '.') {
      // Either side of the point may be empty, but not both: "1." reads as 1 and ".5k" as 512.
      // When digits run to the end, at becomes npos, which later means no unit.
      size_t end = text.find_first_not_of("0123456789", at + 1);
      fractionText = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      at = end;
   }
   if (wholeText.empty() && fractionText.empty()) {
      return "'" + text + "' is not a size: a number of bytes, or one with k, M, G or T (1024^n)";
   }
   uint64_t whole = 0, fraction = 0;
   if (!wholeText.empty() && !ParseWholeNumber(wholeText, whole).empty()) {
      return text + " is too large";
   }
   // The digit limit also keeps 5^digits in ScaleFraction far below 64 bits.
   if (static_cast<int>(fractionText.size()) > kMaxFractionDigits ||
       (!fractionText.empty() && !ParseWholeNumber(fractionText, fraction).empty())) {
      return text + ": more than " + std::to_string(kMaxFractionDigits) + " digits after the point";
   }
   std::string why;
   const int shift = UnitShift(at == std::string::npos ? "" : text.substr(at), why);
   if (shift < 0) {
      return text + ": " + why;
   }
   if (!Scale(whole, fraction, static_cast<int>(fractionText.size()), shift, bytes)) {
      return text + " is not a whole number of bytes, or too large";
   }
   return "";
}

CLI::Validator
SizeValue(uint64_t min, uint64_t max)
{
   return Bounded(&ParseSize, min, max, "");
}

CLI::Validator
WholeNumber(uint64_t min, uint64_t max)
{
   return Bounded(&ParseWholeNumber, min, max, "");
}

}  // namespace zandonfs::host
