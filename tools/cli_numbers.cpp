#include "cli_numbers.h"

#include <ctype.h>
#include <string.h>

namespace zandonfs::host {

namespace {

constexpr int kMaxFractionDigits = 9;

/* The multiplier of a unit ("", "B", "k", "KiB", "M", ...); 0 when the unit is not one of them. */
uint64_t
UnitMultiplier(const std::string &unit, std::string &why)
{
   if (unit.empty() || unit == "B" || unit == "b") {
      return 1;
   }
   static const char kPrefixes[] = "KMGT";
   const char *at = strchr(kPrefixes, toupper(static_cast<unsigned char>(unit[0])));
   if (at == nullptr || unit[0] == '\0') {
      why = "unknown unit '" + unit + "': use k, M, G or T (1024^n bytes)";
      return 0;
   }
   const std::string rest = unit.substr(1);
   if (rest == "B" || rest == "b") {
      why = "'" + unit + "' is ambiguous: sizes are binary, so write " + unit.substr(0, 1) + " or " +
            unit.substr(0, 1) + "iB (1024^" + std::to_string(at - kPrefixes + 1) + " bytes)";
      return 0;
   }
   if (!rest.empty() && rest != "iB" && rest != "ib") {
      why = "unknown unit '" + unit + "': use k, M, G or T (1024^n bytes)";
      return 0;
   }
   return uint64_t{1} << (10 * (at - kPrefixes + 1));
}

/* value * mult / 10^digits when whole and within 64 bits. */
bool
Scale(uint64_t whole, uint64_t fraction, int digits, uint64_t mult, uint64_t &out)
{
   uint64_t tens = 1;
   for (int i = 0; i < digits; i++) {
      tens *= 10;
   }
   __uint128_t total = (static_cast<__uint128_t>(whole) * tens + fraction) * mult;
   if (total % tens != 0 || total / tens > UINT64_MAX) {
      return false;
   }
   out = static_cast<uint64_t>(total / tens);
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
   if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
      return "'" + text + "' is not a whole number";
   }
   __uint128_t v = 0;
   for (char c : text) {
      v = v * 10 + static_cast<unsigned>(c - '0');
   }
   if (v > UINT64_MAX) {
      return text + " is too large";
   }
   value = static_cast<uint64_t>(v);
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
      size_t end = text.find_first_not_of("0123456789", at + 1);
      fractionText = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      at = end;
   }
   if (wholeText.empty() && fractionText.empty()) {
      return "'" + text + "' is not a size: a number of bytes, or one with k, M, G or T (1024^n)";
   }
   uint64_t whole = 0, fraction = 0;
   if ((!wholeText.empty() && !ParseWholeNumber(wholeText, whole).empty()) ||
       static_cast<int>(fractionText.size()) > kMaxFractionDigits ||
       (!fractionText.empty() && !ParseWholeNumber(fractionText, fraction).empty())) {
      return "'" + text + "' is not a size that can be read";
   }
   std::string why;
   const uint64_t mult = UnitMultiplier(at == std::string::npos ? "" : text.substr(at), why);
   if (mult == 0) {
      return text + ": " + why;
   }
   if (!Scale(whole, fraction, static_cast<int>(fractionText.size()), mult, bytes)) {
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
