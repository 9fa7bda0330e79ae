// Locales and collation over ICU.
//
// The Windows locale ids the engine knows stand in a fixed table with the names,
// abbreviations, code pages and formats Windows gives them; each id maps to an
// ICU locale through uloc_getLocaleForLCID. Text is Windows-1252: it is widened
// to UTF-16 through a fixed table on the stack and compared by a collator of
// the id's locale. The Windows flags used by the engine always ignore
// non-spacing marks, so a collator has primary strength, with the case level on
// when case counts. Collators are opened once per (locale, case) and cloned
// once per thread that compares with them.
#include "engine/core/locales.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

namespace kvdb {

namespace {

// ---- Windows-1252 ----

constexpr char16_t kHigh1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

inline char16_t ToUnicode(uint8_t c) { return (c >= 0x80 && c < 0xA0) ? kHigh1252[c - 0x80] : char16_t(c); }

// The Windows-1252 byte of a code point; -1 when it has none.
int FromUnicode(UChar32 u) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return int(u);
  for (int i = 0; i < 32; ++i)
    if (kHigh1252[i] == u) return 0x80 + i;
  return -1;
}

// ---- the locale table ----

struct LocaleRow {
  uint32_t id;
  const char* name;          // as Windows gives it in English (Windows-1252)
  const char* abbreviation;  // the system's abbreviated language name
  uint16_t code_page;
  bool enumerated;  // listed by the system's enumeration (sort variants are not)
  // Formats, in Windows-1252 (symbols outside it spelt in ASCII); null or 0
  // takes the defaults of a locale without a value.
  const char* short_date;
  const char* long_date;
  char date_separator;
  char decimal_separator;
  char thousand_separator;
  const char* currency;
  bool clock24;
  bool hour_leading_zero;
};

// Sorted by id.
const LocaleRow kLocaleRows[] = {
    {0x0401, "Arabic (Saudi Arabia)", "ARA", 1256, true, "dd/MM/yy", "dd/MMMM/yyyy", '/', '.', ',', "SR", false, true},
    {0x0402, "Bulgarian", "BGR", 1251, true, "dd.M.yyyy", "dd MMMM yyyy", '.', ',', ' ', "lv", true, false},
    {0x0403, "Catalan", "CAT", 1252, true, "dd/MM/yyyy", "dddd, d' / 'MMMM' / 'yyyy", '/', ',', '.', "\x80", true,
     true},
    {0x0404, "Chinese (Taiwan)", "CHT", 950, true, "yyyy/M/d", nullptr, '/', '.', ',', "NT$", false, false},
    {0x0405, "Czech", "CSY", 1250, true, "d.M.yyyy", "d. MMMM yyyy", '.', ',', ' ', "Kc", true, false},
    {0x0406, "Danish", "DAN", 1252, true, "dd-MM-yyyy", "d. MMMM yyyy", '-', ',', '.', "kr", true, true},
    {0x0407, "German (Germany)", "DEU", 1252, true, "dd.MM.yyyy", "dddd, d. MMMM yyyy", '.', ',', '.', "\x80", true,
     true},
    {0x0408, "Greek", "ELL", 1253, true, "d/M/yyyy", "dddd, d MMMM yyyy", '/', ',', '.', "\x80", false, false},
    {0x0409, "English (United States)", "ENU", 1252, true, "M/d/yyyy", "dddd, MMMM dd, yyyy", '/', '.', ',', "$", false,
     false},
    {0x040A, "Spanish (Traditional Sort)", "ESP", 1252, true, "dd/MM/yyyy", "dddd, dd' de 'MMMM' de 'yyyy", '/', ',',
     '.', "\x80", true, false},
    {0x040B, "Finnish", "FIN", 1252, true, "d.M.yyyy", "d. MMMM'ta 'yyyy", '.', ',', ' ', "\x80", true, false},
    {0x040C, "French (France)", "FRA", 1252, true, "dd/MM/yyyy", "dddd d MMMM yyyy", '/', ',', ' ', "\x80", true, true},
    {0x040D, "Hebrew", "HEB", 1255, true, "dd/MM/yyyy", "dddd dd MMMM yyyy", '/', '.', ',', "NIS", true, true},
    {0x040E, "Hungarian", "HUN", 1250, true, "yyyy. MM. dd.", "yyyy. MMMM d.", '.', ',', ' ', "Ft", true, false},
    {0x040F, "Icelandic", "ISL", 1252, true, "d.M.yyyy", "d. MMMM yyyy", '.', ',', '.', "kr.", true, true},
    {0x0410, "Italian (Italy)", "ITA", 1252, true, "dd/MM/yyyy", "dddd d MMMM yyyy", '/', ',', '.', "\x80", true,
     false},
    {0x0411, "Japanese", "JPN", 932, true, "yyyy/MM/dd", nullptr, '/', '.', ',', "\xA5", true, false},
    {0x0412, "Korean", "KOR", 949, true, "yyyy-MM-dd", nullptr, '-', '.', ',', "W", false, false},
    {0x0413, "Dutch (Netherlands)", "NLD", 1252, true, "d-M-yyyy", "dddd d MMMM yyyy", '-', ',', '.', "\x80", true,
     false},
    {0x0414, "Norwegian (Bokm\xE5l)", "NOR", 1252, true, "dd.MM.yyyy", "d. MMMM yyyy", '.', ',', ' ', "kr", true, true},
    {0x0415, "Polish", "PLK", 1250, true, "yyyy-MM-dd", "d MMMM yyyy", '-', ',', ' ', "zl", true, true},
    {0x0416, "Portuguese (Brazil)", "PTB", 1252, true, "d/M/yyyy", "dddd, d' de 'MMMM' de 'yyyy", '/', ',', '.', "R$",
     true, false},
    {0x0418, "Romanian", "ROM", 1250, true, "dd.MM.yyyy", "d MMMM yyyy", '.', ',', '.', "lei", true, true},
    {0x0419, "Russian", "RUS", 1251, true, "dd.MM.yyyy", "d MMMM yyyy", '.', ',', ' ', "RUB", true, false},
    {0x041A, "Croatian", "HRV", 1250, true, "d.M.yyyy", "d. MMMM yyyy", '.', ',', '.', "kn", true, false},
    {0x041B, "Slovak", "SKY", 1250, true, "d. M. yyyy", "d. MMMM yyyy", '.', ',', ' ', "Sk", true, false},
    {0x041C, "Albanian", "SQI", 1250, true, "yyyy-MM-dd", "yyyy-MM-dd", '-', ',', '.', "Lek", false, false},
    {0x041D, "Swedish", "SVE", 1252, true, "yyyy-MM-dd", "'den 'd MMMM yyyy", '-', ',', ' ', "kr", true, true},
    {0x041E, "Thai", "THA", 874, true, "d/M/yyyy", "d MMMM yyyy", '/', '.', ',', "THB", true, false},
    {0x041F, "Turkish", "TRK", 1254, true, "dd.MM.yyyy", "dd MMMM yyyy dddd", '.', ',', '.', "TL", true, true},
    {0x0421, "Indonesian", "IND", 1252, true, "dd/MM/yyyy", "dd MMMM yyyy", '/', ',', '.', "Rp", true, false},
    {0x0422, "Ukrainian", "UKR", 1251, true, "dd.MM.yyyy", "d MMMM yyyy", '.', ',', ' ', "UAH", true, false},
    {0x0423, "Belarusian", "BEL", 1251, true, "dd.MM.yy", "d MMMM yyyy", '.', ',', ' ', "BYR", true, false},
    {0x0424, "Slovenian", "SLV", 1250, true, "d.M.yyyy", "d. MMMM yyyy", '.', ',', '.', "SIT", true, false},
    {0x0425, "Estonian", "ETI", 1257, true, "d.MM.yyyy", "d. MMMM yyyy'. a.'", '.', ',', ' ', "kr", true, false},
    {0x0426, "Latvian", "LVI", 1257, true, "yyyy.MM.dd.", "dddd, yyyy'. gada 'd. MMMM", '.', ',', ' ', "Ls", true,
     false},
    {0x0427, "Lithuanian", "LTH", 1257, true, "yyyy.MM.dd", "yyyy 'm.' MMMM d 'd.'", '.', ',', '.', "Lt", true, false},
    {0x042A, "Vietnamese", "VIT", 1258, true, "dd/MM/yyyy", "dd MMMM yyyy", '/', ',', '.', "VND", false, false},
    {0x042D, "Basque", "EUQ", 1252, true, "yyyy/MM/dd", "dddd, yyyy.'eko' MMMM'k 'd", '/', ',', '.', "\x80", true,
     false},
    {0x0436, "Afrikaans", "AFK", 1252, true, "yyyy/MM/dd", "dd MMMM yyyy", '/', '.', ',', "R", false, true},
    {0x0438, "Faroese", "FOS", 1252, true, "dd-MM-yyyy", "d. MMMM yyyy", '-', ',', '.', "kr", true, true},
    {0x0456, "Galician", "GLC", 1252, true, "dd/MM/yy", "dddd, dd' de 'MMMM' de 'yyyy", '/', ',', '.', "\x80", true,
     false},
    {0x0804, "Chinese (PRC)", "CHS", 936, true, "yyyy-M-d", nullptr, '-', '.', ',', "\xA5", true, false},
    {0x0807, "German (Switzerland)", "DES", 1252, true, "dd.MM.yyyy", "dddd, d. MMMM yyyy", '.', '.', '\'', "SFr.",
     true, true},
    {0x0809, "English (United Kingdom)", "ENG", 1252, true, "dd/MM/yyyy", "dd MMMM yyyy", '/', '.', ',', "\xA3", true,
     true},
    {0x080A, "Spanish (Mexico)", "ESM", 1252, true, "dd/MM/yyyy", "dddd, dd' de 'MMMM' de 'yyyy", '/', '.', ',', "$",
     false, true},
    {0x080C, "French (Belgium)", "FRB", 1252, true, "d/MM/yyyy", "dddd d MMMM yyyy", '/', ',', '.', "\x80", true,
     false},
    {0x0810, "Italian (Switzerland)", "ITS", 1252, true, "dd.MM.yyyy", "dddd, d. MMMM yyyy", '.', '.', '\'', "SFr.",
     true, true},
    {0x0813, "Dutch (Belgium)", "NLB", 1252, true, "d/MM/yyyy", "dddd d MMMM yyyy", '/', ',', '.', "\x80", true, false},
    {0x0814, "Norwegian (Nynorsk)", "NON", 1252, true, "dd.MM.yyyy", "d. MMMM yyyy", '.', ',', ' ', "kr", true, true},
    {0x0816, "Portuguese (Portugal)", "PTG", 1252, true, "dd-MM-yyyy", "dddd, d' de 'MMMM' de 'yyyy", '-', ',', '.',
     "\x80", true, true},
    {0x081A, "Serbian (Latin)", "SRL", 1250, true, "d.M.yyyy", "d. MMMM yyyy", '.', ',', '.', "Din.", true, false},
    {0x0C04, "Chinese (Hong Kong S.A.R.)", "ZHH", 950, true, "d/M/yyyy", "dddd, d MMMM, yyyy", '/', '.', ',', "HK$",
     false, false},
    {0x0C07, "German (Austria)", "DEA", 1252, true, "dd.MM.yyyy", "dddd, dd. MMMM yyyy", '.', ',', '.', "\x80", true,
     true},
    {0x0C09, "English (Australia)", "ENA", 1252, true, "d/MM/yyyy", "dddd, d MMMM yyyy", '/', '.', ',', "$", false,
     false},
    {0x0C0A, "Spanish (International Sort)", "ESN", 1252, true, "dd/MM/yyyy", "dddd, dd' de 'MMMM' de 'yyyy", '/', ',',
     '.', "\x80", true, false},
    {0x0C0C, "French (Canada)", "FRC", 1252, true, "yyyy-MM-dd", "d MMMM yyyy", '-', ',', ' ', "$", true, true},
    {0x0C1A, "Serbian (Cyrillic)", "SRB", 1251, true, "d.M.yyyy", "d. MMMM yyyy", '.', ',', '.', "Din.", true, false},
    {0x1004, "Chinese (Singapore)", "ZHI", 936, true, "d/M/yyyy", "dddd, d MMMM, yyyy", '/', '.', ',', "$", false,
     false},
    {0x1009, "English (Canada)", "ENC", 1252, true, "dd/MM/yyyy", "MMMM d, yyyy", '/', '.', ',', "$", false, false},
    {0x100C, "French (Switzerland)", "FRS", 1252, true, "dd.MM.yyyy", "dddd, d. MMMM yyyy", '.', '.', '\'', "SFr.",
     true, true},
    {0x1409, "English (New Zealand)", "ENZ", 1252, true, "d/MM/yyyy", "dddd, d MMMM yyyy", '/', '.', ',', "$", false,
     false},
    {0x1809, "English (Ireland)", "ENI", 1252, true, "dd/MM/yyyy", "dd MMMM yyyy", '/', '.', ',', "\x80", true, true},
    {0x10407, "German (German Phone Book)", "DEP", 1252, false, "dd.MM.yyyy", "dddd, d. MMMM yyyy", '.', ',', '.',
     "\x80", true, true},
};
constexpr size_t kLocaleCount = sizeof kLocaleRows / sizeof kLocaleRows[0];
// One more slot for ids outside the table: the root collation, so any id a
// damaged or foreign file carries still orders deterministically.
constexpr size_t kFallbackSlot = kLocaleCount;

// Slot of an id in the table; kFallbackSlot when unknown.
size_t SlotOf(uint32_t locale) {
  size_t lo = 0, hi = kLocaleCount;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kLocaleRows[mid].id < locale) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return (lo < kLocaleCount && kLocaleRows[lo].id == locale) ? lo : kFallbackSlot;
}

std::string IcuNameOfSlot(size_t slot) {
  if (slot == kFallbackSlot) return "root";
  char buf[ULOC_FULLNAME_CAPACITY];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = uloc_getLocaleForLCID(kLocaleRows[slot].id, buf, sizeof buf, &err);
  if (U_FAILURE(err) || n <= 0) return "root";
  return std::string(buf, size_t(n));
}

// ---- collators ----

class CollatorCache {
 public:
  // Accents ignored and case kept, or (ignore_case) both ignored. Null only
  // when ICU has no collation data at all.
  UCollator* Get(size_t slot, bool ignore_case) {
    std::atomic<UCollator*>& a = slots_[slot][ignore_case ? 1 : 0];
    UCollator* c = a.load(std::memory_order_acquire);
    if (c) return c;
    std::lock_guard<std::mutex> guard(mutex_);
    c = a.load(std::memory_order_relaxed);
    if (c) return c;
    c = Open(slot, ignore_case);
    a.store(c, std::memory_order_release);
    return c;
  }

  static UCollator* Open(size_t slot, bool ignore_case) {
    std::string name = IcuNameOfSlot(slot);
    UErrorCode err = U_ZERO_ERROR;
    UCollator* c = ucol_open(name.c_str(), &err);
    if (U_FAILURE(err) || !c) {
      err = U_ZERO_ERROR;
      c = ucol_open("", &err);
      if (U_FAILURE(err)) c = nullptr;
    }
    if (!c) return nullptr;
    err = U_ZERO_ERROR;
    ucol_setAttribute(c, UCOL_STRENGTH, UCOL_PRIMARY, &err);
    err = U_ZERO_ERROR;
    ucol_setAttribute(c, UCOL_CASE_LEVEL, ignore_case ? UCOL_OFF : UCOL_ON, &err);
    // Punctuation and symbols are significant, as in a string sort.
    err = U_ZERO_ERROR;
    ucol_setAttribute(c, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &err);
    return c;
  }

 private:
  std::mutex mutex_;
  std::array<std::atomic<UCollator*>, 2> slots_[kLocaleCount + 1] = {};
};

CollatorCache& Collators() {
  // Never destroyed: threads still running at exit may clone from it.
  static CollatorCache* cache = new CollatorCache();
  return *cache;
}

// ICU collators keep per-call state, so each thread compares with its own
// clone of the shared, configured collator (a clone shares the tailoring data
// and costs little); the clones go with their thread.
struct ThreadCollators {
  UCollator* slots[kLocaleCount + 1][2] = {};
  ~ThreadCollators() {
    for (auto& pair : slots)
      for (UCollator* c : pair)
        if (c) ucol_close(c);
  }
};

UCollator* ThreadCollator(size_t slot, bool ignore_case) {
  thread_local ThreadCollators mine;
  UCollator*& c = mine.slots[slot][ignore_case ? 1 : 0];
  if (!c) {
    UErrorCode err = U_ZERO_ERROR;
    const UCollator* shared = Collators().Get(slot, ignore_case);
    c = shared ? ucol_clone(shared, &err) : nullptr;
    if (U_FAILURE(err)) c = nullptr;
    if (!c) {
      // Without a clone this thread opens its own collator of the same settings.
      c = CollatorCache::Open(slot, ignore_case);
    }
  }
  return c;
}

// UTF-16 copy of a Windows-1252 text, on the stack for the usual lengths.
class Wide {
 public:
  Wide(const char* text, size_t n) : n_(n) {
    UChar* out = n <= kInline ? inline_ : (heap_ = std::make_unique<UChar[]>(n)).get();
    for (size_t i = 0; i < n; ++i) out[i] = UChar(ToUnicode(uint8_t(text[i])));
    data_ = out;
  }
  const UChar* data() const { return data_; }
  int32_t size() const { return n_ > size_t(INT32_MAX) ? INT32_MAX : int32_t(n_); }

 private:
  static constexpr size_t kInline = 256;
  size_t n_;
  UChar inline_[kInline];
  std::unique_ptr<UChar[]> heap_;
  const UChar* data_;
};

int Sign(int v) { return (v > 0) - (v < 0); }

int CollateSlot(size_t slot, const char* a, size_t na, const char* b, size_t nb, bool ignore_case) {
  // Empty views may carry null pointers, which memcmp must never see.
  if (na == 0 || nb == 0) {
    if (na == nb) return 0;
    if (!ThreadCollator(slot, ignore_case)) return na == 0 ? -1 : 1;
  } else if (na == nb && std::memcmp(a, b, na) == 0) {
    return 0;
  }
  UCollator* c = ThreadCollator(slot, ignore_case);
  if (!c) {
    // No collation data: byte order keeps every comparison total and stable.
    int r = std::memcmp(a, b, std::min(na, nb));
    return r ? Sign(r) : (na == nb ? 0 : (na < nb ? -1 : 1));
  }
  Wide wa(a, na), wb(b, nb);
  UCollationResult r = ucol_strcoll(c, wa.data(), wa.size(), wb.data(), wb.size());
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

int CollateCounted(uint32_t locale, const char* a, size_t na, const char* b, size_t nb, bool ignore_case) {
  return CollateSlot(SlotOf(locale), a, na, b, nb, ignore_case);
}

// ---- case tables ----

// The platform's plain Windows-1252 casing: a-z, the accented letters
// 0xE0..0xFE except the division sign, and the four letters above 0x80.
struct PlainCaseTables {
  uint8_t upper[256];
  uint8_t lower[256];
  PlainCaseTables() {
    for (int i = 0; i < 256; ++i) upper[i] = lower[i] = uint8_t(i);
    auto pair = [this](int lo, int up) {
      upper[lo] = uint8_t(up);
      lower[up] = uint8_t(lo);
    };
    for (int c = 'a'; c <= 'z'; ++c) pair(c, c - 32);
    for (int c = 0xE0; c <= 0xFE; ++c)
      if (c != 0xF7) pair(c, c - 32);
    pair(0x9A, 0x8A);
    pair(0x9C, 0x8C);
    pair(0x9E, 0x8E);
    pair(0xFF, 0x9F);
  }
};

const PlainCaseTables& PlainCase() {
  static const PlainCaseTables tables;
  return tables;
}

// Per locale: case tables and each character's rank in the locale's order of
// single characters (accents ignored, case kept; equal characters share a
// rank), so character comparisons never reach the collator once built.
struct LocaleCaseTables {
  uint8_t upper[256];
  uint8_t lower[256];
  uint16_t rank[256];
};

// A locale's linguistic casing kept where it stays one Windows-1252 character
// (a mapping that leaves the code page, like the Turkish dotted capital I, or
// that grows, like sharp s to SS, takes the plain casing instead).
LocaleCaseTables* BuildCaseTables(size_t slot) {
  auto* t = new LocaleCaseTables();
  std::string name = IcuNameOfSlot(slot);
  const PlainCaseTables& plain = PlainCase();
  for (int i = 0; i < 256; ++i) {
    UChar src[1] = {UChar(ToUnicode(uint8_t(i)))};
    UChar dst[4];
    for (int upper = 0; upper < 2; ++upper) {
      UErrorCode err = U_ZERO_ERROR;
      int32_t n =
          upper ? u_strToUpper(dst, 4, src, 1, name.c_str(), &err) : u_strToLower(dst, 4, src, 1, name.c_str(), &err);
      int mapped = (U_SUCCESS(err) && n == 1) ? FromUnicode(dst[0]) : -1;
      uint8_t fallback = upper ? plain.upper[i] : plain.lower[i];
      // Bytes the code page leaves undefined never change case.
      if (mapped < 0 || (i >= 0x80 && i < 0xA0 && ToUnicode(uint8_t(i)) == char16_t(i))) mapped = fallback;
      (upper ? t->upper : t->lower)[i] = uint8_t(mapped);
    }
  }
  uint8_t order[256];
  std::iota(order, order + 256, 0);
  auto cmp = [slot](uint8_t a, uint8_t b) {
    char ca = char(a), cb = char(b);
    return CollateSlot(slot, &ca, 1, &cb, 1, false);
  };
  std::stable_sort(order, order + 256, [&](uint8_t a, uint8_t b) { return cmp(a, b) < 0; });
  uint16_t rank = 0;
  for (int k = 0; k < 256; ++k) {
    if (k > 0 && cmp(order[k - 1], order[k]) != 0) ++rank;
    t->rank[order[k]] = rank;
  }
  return t;
}

class CaseCache {
 public:
  const LocaleCaseTables* Get(size_t slot) {
    std::atomic<LocaleCaseTables*>& a = slots_[slot];
    LocaleCaseTables* t = a.load(std::memory_order_acquire);
    if (t) return t;
    std::lock_guard<std::mutex> guard(mutex_);
    t = a.load(std::memory_order_relaxed);
    if (!t) {
      t = BuildCaseTables(slot);
      a.store(t, std::memory_order_release);
    }
    return t;
  }

 private:
  std::mutex mutex_;
  std::atomic<LocaleCaseTables*> slots_[kLocaleCount + 1] = {};
};

CaseCache& CaseTables() {
  static CaseCache* cache = new CaseCache();
  return *cache;
}

}  // namespace

char16_t Windows1252ToUnicode(uint8_t c) { return ToUnicode(c); }

uint8_t UnicodeToWindows1252(char32_t c) {
  const int b = c > 0x10FFFF ? -1 : FromUnicode(UChar32(c));
  return b < 0 ? uint8_t('?') : uint8_t(b);
}

namespace {

// Simple upper case of one UTF-16 unit; surrogates and units whose upper case
// lies outside the basic plane stay.
char16_t UpperUnit(char16_t u) {
  if (U16_IS_SURROGATE(u)) return u;
  const UChar32 up = u_toupper(UChar32(u));
  return up <= 0xFFFF && !U_IS_SURROGATE(up) ? char16_t(up) : u;
}

}  // namespace

int CompareLocaleWideText(uint32_t locale, std::u16string_view a, std::u16string_view b, bool ignore_case) {
  if (a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 2 * a.size()) == 0)) return 0;
  if (locale != 0) {
    if (UCollator* c = ThreadCollator(SlotOf(locale), ignore_case)) {
      const int32_t na = int32_t(std::min<size_t>(a.size(), INT32_MAX));
      const int32_t nb = int32_t(std::min<size_t>(b.size(), INT32_MAX));
      const UCollationResult r =
          ucol_strcoll(c, reinterpret_cast<const UChar*>(a.data()), na, reinterpret_cast<const UChar*>(b.data()), nb);
      if (r != UCOL_EQUAL) return r == UCOL_LESS ? -1 : 1;
      return 0;
    }
  }
  // Code-unit order; the shorter text's end sorts first.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (ignore_case && x != y) {
      x = UpperUnit(x);
      y = UpperUnit(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool IsValidLocaleId(uint32_t locale) { return SlotOf(locale) != kFallbackSlot; }

std::string IcuLocaleName(uint32_t locale) {
  size_t slot = SlotOf(locale);
  return slot == kFallbackSlot ? std::string() : IcuNameOfSlot(slot);
}

uint16_t LocaleCodePage(uint32_t locale) {
  size_t slot = SlotOf(locale);
  return slot == kFallbackSlot ? 1252 : kLocaleRows[slot].code_page;
}

// ---- comparisons ----

int CompareBytes(const void* a, const void* b, uint16_t count, bool descending) {
  if (!a) return 1;
  if (count == 0) return 0;
  int r = std::memcmp(a, b, count);
  r = Sign(r);
  return descending ? -r : r;
}

int CompareLocaleChars(uint32_t locale, uint8_t a, uint8_t b) {
  if (locale == 0 || a == b) return a == b ? 0 : (a < b ? -1 : 1);
  const uint16_t* rank = CaseTables().Get(SlotOf(locale))->rank;
  return rank[a] == rank[b] ? 0 : (rank[a] < rank[b] ? -1 : 1);
}

int CompareLocaleText(uint32_t locale, const char* a, const char* b, bool ignore_case, uint32_t limit) {
  size_t na = limit ? strnlen(a, limit) : std::strlen(a);
  size_t nb = limit ? strnlen(b, limit) : std::strlen(b);
  return CompareLocaleText(locale, std::string_view(a, na), std::string_view(b, nb), ignore_case);
}

int CompareLocaleText(uint32_t locale, std::string_view a, std::string_view b, bool ignore_case) {
  // A zero byte ends a text, as it does for the zero-terminated form.
  // memchr must not see the null pointer of an empty view.
  if (const void* z = a.empty() ? nullptr : std::memchr(a.data(), 0, a.size()))
    a = a.substr(0, size_t(static_cast<const char*>(z) - a.data()));
  if (const void* z = b.empty() ? nullptr : std::memchr(b.data(), 0, b.size()))
    b = b.substr(0, size_t(static_cast<const char*>(z) - b.data()));
  if (locale != 0) return CollateCounted(locale, a.data(), a.size(), b.data(), b.size(), ignore_case);
  // Byte order; the shorter text's end (its terminator) sorts first.
  size_t n = std::min(a.size(), b.size());
  if (ignore_case) {
    const uint8_t* up = PlainCase().upper;
    for (size_t i = 0; i < n; ++i) {
      uint8_t x = up[uint8_t(a[i])], y = up[uint8_t(b[i])];
      if (x != y) return x < y ? -1 : 1;
    }
  } else if (n) {
    int r = std::memcmp(a.data(), b.data(), n);
    if (r) return Sign(r);
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int CompareShortText(std::string_view a, std::string_view b) {
  return CompareLocaleText(kUserDefaultLocale, a, b, true);
}

bool SamePasswordText(std::string_view a, std::string_view b) { return a == b; }

// ---- case mapping ----

const uint8_t* UpperCaseTable(uint32_t locale) {
  if (locale == 0) return PlainCase().upper;
  return CaseTables().Get(SlotOf(locale))->upper;
}

const uint8_t* LowerCaseTable(uint32_t locale) {
  if (locale == 0) return PlainCase().lower;
  return CaseTables().Get(SlotOf(locale))->lower;
}

void UpperCaseLocale(uint32_t locale, char* text) {
  const uint8_t* t = UpperCaseTable(locale);
  for (; *text; ++text) *text = char(t[uint8_t(*text)]);
}

void LowerCaseLocale(uint32_t locale, char* text) {
  const uint8_t* t = LowerCaseTable(locale);
  for (; *text; ++text) *text = char(t[uint8_t(*text)]);
}

void UpperCaseLocale(uint32_t locale, std::string& text) {
  const uint8_t* t = UpperCaseTable(locale);
  for (char& c : text) c = char(t[uint8_t(c)]);
}

void LowerCaseLocale(uint32_t locale, std::string& text) {
  const uint8_t* t = LowerCaseTable(locale);
  for (char& c : text) c = char(t[uint8_t(c)]);
}

std::string UpperCaseText(uint32_t locale, std::string_view text) {
  std::string s(text);
  UpperCaseLocale(locale, s);
  return s;
}

std::string LowerCaseText(uint32_t locale, std::string_view text) {
  std::string s(text);
  LowerCaseLocale(locale, s);
  return s;
}

// ---- locale list ----

TDataLocale::TDataLocale(uint32_t id, std::string name, std::string abbreviation)
    : id_(id), name_(std::move(name)), abbreviation_(std::move(abbreviation)) {}

void TDataLocale::BuildCollationTable(uint8_t table[256]) {
  std::call_once(once_, [this] {
    for (int i = 0; i < 256; ++i) table_[i] = uint8_t(i);
    if (id_ != 0) {
      // Characters the locale holds equal keep their code order.
      std::stable_sort(table_ + 31, table_ + 256,
                       [this](uint8_t a, uint8_t b) { return CompareLocaleChars(id_, a, b) < 0; });
    }
  });
  std::memcpy(table, table_, 256);
}

namespace {
// Every locale the list offers, in the order of the locale table.
std::vector<std::unique_ptr<TDataLocale>>* NewLocaleEntries() {
  auto* v = new std::vector<std::unique_ptr<TDataLocale>>();
  for (const LocaleRow& row : kLocaleRows) {
    if (!row.enumerated || !*row.abbreviation) continue;
    v->push_back(std::make_unique<TDataLocale>(row.id, row.name, row.abbreviation));
  }
  // The phone-book sort of German (Germany) is a second entry of its own.
  if (IsValidLocaleId(MakeLocaleId(MakeLanguageId(7, 1), 0))) {
    v->push_back(
        std::make_unique<TDataLocale>(MakeLocaleId(MakeLanguageId(7, 1), 1), "German (German Phone Book)", "DEP"));
  }
  return v;
}
}  // namespace

const std::vector<std::unique_ptr<TDataLocale>>& LocaleList() {
  static const std::vector<std::unique_ptr<TDataLocale>>* list = [] {
    auto* v = NewLocaleEntries();
    std::stable_sort(v->begin(), v->end(), [](const auto& a, const auto& b) {
      return CompareLocaleText(kUserDefaultLocale, a->name(), b->name(), false) < 0;
    });
    v->insert(v->begin(), std::make_unique<TDataLocale>(0, "ANSI Standard", "ANSI"));
    return v;
  }();
  return *list;
}

bool IsValidLocale(uint32_t locale) { return locale == 0 || IsValidLocaleId(locale); }

namespace {
const TDataLocale* FindByName(std::string_view name) {
  for (const auto& l : LocaleList())
    if (CompareLocaleText(0, l->name(), name, true) == 0) return l.get();
  return nullptr;
}
}  // namespace

bool LocaleNameExists(std::string_view name) { return FindByName(name) != nullptr; }

uint32_t FindLocaleId(std::string_view name) {
  const TDataLocale* l = FindByName(name);
  return l ? l->id() : 0;
}

namespace {
// The locales of the list in no particular order, for finding one by its id:
// ordering the list by name opens a collator and compares every name, work
// that opening a table (which only wants its locale's collation table) need
// not pay for.
const std::vector<std::unique_ptr<TDataLocale>>& LocalesById() {
  static const std::vector<std::unique_ptr<TDataLocale>>* list = NewLocaleEntries();
  return *list;
}
}  // namespace

void GetCollationTable(uint32_t locale, uint8_t table[256]) {
  if (locale != 0) {
    for (const auto& l : LocalesById()) {
      if (l->id() == locale) {
        l->BuildCollationTable(table);
        return;
      }
    }
  }
  // "ANSI Standard" and any locale the list does not hold: code order.
  for (int i = 0; i < 256; ++i) table[i] = uint8_t(i);
}

// ---- format settings ----

namespace {

const char* const kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
const char* const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

void EnglishNames(FormatSettings& s) {
  for (int i = 0; i < 12; ++i) {
    s.short_month_names[i] = kShortMonths[i];
    s.long_month_names[i] = kLongMonths[i];
  }
  for (int i = 0; i < 7; ++i) {
    s.short_day_names[i] = kShortDays[i];
    s.long_day_names[i] = kLongDays[i];
  }
}

// A name from ICU in Windows-1252; empty when it does not fit the code page.
std::string NarrowName(const UChar* s, int32_t n) {
  std::string out;
  for (int32_t i = 0; i < n; ++i) {
    int c = FromUnicode(s[i]);
    if (c < 0) return {};
    out += char(c);
  }
  return out;
}

void IcuNames(const std::string& icu_name, FormatSettings& s) {
  UErrorCode err = U_ZERO_ERROR;
  UDateFormat* f = udat_open(UDAT_DEFAULT, UDAT_DEFAULT, icu_name.c_str(), nullptr, 0, nullptr, 0, &err);
  if (U_FAILURE(err) || !f) return;
  UChar buf[64];
  auto take = [&](UDateFormatSymbolType type, int index, std::string& into) {
    UErrorCode e = U_ZERO_ERROR;
    int32_t n = udat_getSymbols(f, type, index, buf, 64, &e);
    if (U_FAILURE(e) || n <= 0 || n > 64) return;
    std::string name = NarrowName(buf, n);
    if (!name.empty()) into = name;
  };
  for (int i = 0; i < 12; ++i) {
    take(UDAT_SHORT_MONTHS, i, s.short_month_names[i]);
    take(UDAT_MONTHS, i, s.long_month_names[i]);
  }
  for (int i = 0; i < 7; ++i) {
    take(UDAT_SHORT_WEEKDAYS, i + 1, s.short_day_names[i]);
    take(UDAT_WEEKDAYS, i + 1, s.long_day_names[i]);
  }
  udat_close(f);
}

std::mutex& CurrentSettingsMutex() {
  static std::mutex m;
  return m;
}

FormatSettings& CurrentSettings() {
  static FormatSettings* s = [] {
    auto* f = new FormatSettings();
    GetLocaleSettings(0, *f);
    return f;
  }();
  return *s;
}

}  // namespace

void GetLocaleSettings(uint32_t locale, FormatSettings& s) {
  s = FormatSettings();
  EnglishNames(s);
  s.time_am_string = "AM";
  s.time_pm_string = "PM";
  if (locale == 0) {
    s.currency_string = "";
    s.thousand_separator = ',';
    s.decimal_separator = '.';
    s.currency_decimals = 2;
    s.date_separator = '-';
    s.short_date_format = "yyyy-mm-dd";
    s.long_date_format = "dddd, mmmm dd, yyyy";
    s.time_separator = ':';
    s.short_time_format = "hh:mm";
    s.long_time_format = "hh:mm:ss";
    return;
  }
  size_t slot = SlotOf(locale);
  const LocaleRow* row = slot == kFallbackSlot ? nullptr : &kLocaleRows[slot];
  s.currency_string = row && row->currency ? row->currency : "$";
  s.thousand_separator = row && row->thousand_separator ? row->thousand_separator : ',';
  s.decimal_separator = row && row->decimal_separator ? row->decimal_separator : '.';
  s.date_separator = row && row->date_separator ? row->date_separator : '/';
  s.short_date_format = row && row->short_date ? row->short_date : "M/d/yyyy";
  s.long_date_format = row && row->long_date ? row->long_date : "dddd, MMMM dd, yyyy";
  bool leading_zero = row ? row->hour_leading_zero : false;
  bool clock24 = row ? row->clock24 : false;
  std::string hour = leading_zero ? "hh" : "h";
  s.short_time_format = hour + ":mm" + (clock24 ? "" : " AMPM");
  s.long_time_format = hour + ":mm:ss" + (clock24 ? "" : " AMPM");
  if (row) IcuNames(IcuNameOfSlot(slot), s);
}

void SaveFormatSettings(FormatSettings& settings) {
  std::lock_guard<std::mutex> guard(CurrentSettingsMutex());
  settings = CurrentSettings();
}

void ApplyFormatSettings(const FormatSettings& settings) {
  std::lock_guard<std::mutex> guard(CurrentSettingsMutex());
  CurrentSettings() = settings;
}

std::recursive_mutex& FormatSettingsLock() {
  static std::recursive_mutex m;
  return m;
}

// ---- locale string list ----

int CompareLocaleListItems(uint32_t locale, std::string_view a, std::string_view b) {
  return CompareLocaleText(locale, a, b, true);
}

int TLocaleStringList::CompareItems(std::string_view a, std::string_view b) const {
  return CompareLocaleListItems(locale_, a, b);
}

void TLocaleStringList::SetLocale(uint32_t locale) {
  if (locale == locale_) return;
  locale_ = locale;
  if (sorted_) Sort();
}

void TLocaleStringList::SetSorted(bool sorted) {
  if (sorted && !sorted_) {
    sorted_ = true;
    Sort();
  }
  sorted_ = sorted;
}

long TLocaleStringList::Add(std::string text, intptr_t object) {
  if (!sorted_) {
    items_.push_back({std::move(text), object});
    return long(items_.size() - 1);
  }
  // A list read back in its own order grows at its end: one comparison.
  if (!items_.empty() && CompareItems(items_.back().text, text) < 0) {
    items_.push_back({std::move(text), object});
    return long(items_.size() - 1);
  }
  size_t index;
  if (Find(text, index)) {
    if (duplicates_ == Duplicates::kIgnore) return long(index);
    if (duplicates_ == Duplicates::kError) return -1;
  }
  items_.insert(items_.begin() + long(index), Item{std::move(text), object});
  return long(index);
}

void TLocaleStringList::Insert(size_t index, std::string text, intptr_t object) {
  if (index > items_.size()) index = items_.size();
  items_.insert(items_.begin() + long(index), Item{std::move(text), object});
}

void TLocaleStringList::Delete(size_t index) {
  if (index < items_.size()) items_.erase(items_.begin() + long(index));
}

long TLocaleStringList::IndexOf(std::string_view text) const {
  if (sorted_) {
    size_t index;
    return Find(text, index) ? long(index) : -1;
  }
  for (size_t i = 0; i < items_.size(); ++i)
    if (CompareItems(items_[i].text, text) == 0) return long(i);
  return -1;
}

void TLocaleStringList::Sort() {
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const Item& a, const Item& b) { return CompareItems(a.text, b.text) < 0; });
}

bool TLocaleStringList::Find(std::string_view text, size_t& index) const {
  size_t start = 0;
  return FindPrefix(text, start, 0) ? (index = start, true) : (index = start, false);
}

bool TLocaleStringList::FindWildcard(std::string_view text, size_t& index) const {
  bool found = false;
  long lo = 0, hi = long(items_.size()) - 1;
  while (lo <= hi) {
    long mid = (lo + hi) / 2;
    std::string_view item = items_[size_t(mid)].text;
    int c;
    if (!item.empty() && item.back() == '*') {
      std::string_view stem = item.substr(0, item.size() - 1);
      std::string_view head = text.substr(0, std::min(text.size(), stem.size()));
      c = CompareItems(stem, head);
    } else {
      c = CompareItems(item, text);
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        if (duplicates_ != Duplicates::kAccept) lo = mid;
      }
    }
  }
  index = size_t(lo);
  return found;
}

bool TLocaleStringList::FindPrefix(std::string_view text, size_t& index, uint32_t length) const {
  auto prefix = [length](std::string_view s) { return length ? s.substr(0, std::min<size_t>(s.size(), length)) : s; };
  std::string_view key = prefix(text);
  long lo = long(std::min(index, items_.size())), hi = long(items_.size()) - 1;
  bool found = false;
  while (lo <= hi) {
    long mid = (lo + hi) / 2;
    int c = CompareItems(prefix(items_[size_t(mid)].text), key);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        if (duplicates_ != Duplicates::kAccept) {
          lo = mid;
          break;
        }
      }
    }
  }
  index = size_t(lo);
  return found;
}

}  // namespace kvdb
