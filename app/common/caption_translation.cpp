#include "app/common/caption_translation.h"

#include "app/common/qt_translation.h"
#include "engine/components/kvdb_session.h"
#include "engine/components/kvdb_table.h"
#include "platform/db/field.h"
#include "platform/ui/text_codec.h"

namespace korvalo {
namespace {

// Windows-1252 upper case: a to z, the accented letters of Latin-1 and the
// three pairs of the 0x80 block, so that names compare without regard to case
// as the engine's text comparison does.
std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto b = uint8_t(c);
    if (b >= 'a' && b <= 'z') {
      c = char(b - 32);
    } else if (b >= 0xE0 && b <= 0xFE && b != 0xF7) {
      c = char(b - 32);
    } else if (b == 0x9A || b == 0x9C || b == 0x9E) {
      c = char(b - 16);
    } else if (b == 0xFF) {
      c = char(0x9F);
    }
  }
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

struct TranslationState {
  CaptionDictionary dictionary;
  std::unique_ptr<kvdb::TKVDBTable> table;
  std::string language = "English";
  bool loaded = false;
};

TranslationState& State() {
  static TranslationState state;
  return state;
}

// Appends a row for `key` unless the table has one (compared without regard
// to case). Failures leave the table as it was and are ignored.
void AppendMissingKey(kvdb::TKVDBTable& table, const std::string& key) {
  try {
    if (table.Locate("OrgString", {kvdb::db::Value(key)}, kvdb::TKVDBDataSet::loCaseInsensitive)) return;
    table.Append();
    table.FieldByName("OrgString")->SetAsString(key);
    table.Post();
  } catch (...) {
    try {
      if (table.State() == kvdb::db::dsInsert || table.State() == kvdb::db::dsEdit) table.Cancel();
    } catch (...) {
    }
  }
}

}  // namespace

const std::string* CaptionDictionary::Find(std::string_view name) const {
  auto it = entries_.find(FoldCase(name));
  return it == entries_.end() ? nullptr : &it->second;
}

void CaptionDictionary::Add(std::string_view name, std::string_view value) {
  entries_.try_emplace(FoldCase(name), value);
}

std::optional<std::string> LoadCaptionDictionary(const std::string& folder, const std::string& language) {
  UnloadCaptionDictionary();
  TranslationState& s = State();
  // The table goes through the program's default session "Default".
  auto table = std::make_unique<kvdb::TKVDBTable>();
  table->SetSessionName(kvdb::DefaultSession()->SessionName());
  table->SetTableName(folder + "/lang.dat");
  table->Open();
  CaptionDictionary dictionary;
  std::optional<std::string> problem;
  try {
    // A sound table gives each of its rows once: a walk that goes on past
    // its record count (counted again, for rows another program added
    // meanwhile) goes round a damaged index.
    int64_t limit = table->RecordCount();
    int64_t rows = 0;
    for (table->First(); !table->Eof(); table->Next()) {
      if (++rows > limit && rows > (limit = table->RecordCount()))
        throw kvdb::db::EDatabaseError("The table gives more rows than it holds");
      try {
        dictionary.Add(table->FieldByName("OrgString")->AsString(), table->FieldByName(language)->AsString());
      } catch (const std::exception&) {
        // A row that cannot be read (no such column) is left out.
      }
    }
  } catch (const std::exception& e) {
    // Texts from a damaged table may be wrong ones, and keys appended to it
    // could make it worse: the captions keep their own texts instead.
    problem = e.what();
    dictionary.Clear();
    table.reset();
  }
  s.dictionary = std::move(dictionary);
  s.table = std::move(table);
  s.language = language;
  s.loaded = true;
  InstallQtTranslations(language);
  return problem;
}

bool CaptionDictionaryLoaded() { return State().loaded; }

void UnloadCaptionDictionary() {
  TranslationState& s = State();
  s.table.reset();
  s.dictionary.Clear();
  s.language = "English";
  s.loaded = false;
  RemoveQtTranslations();
}

const CaptionDictionary& Captions() { return State().dictionary; }

const std::string& CaptionLanguage() { return State().language; }

std::vector<std::string> LanguageColumns() {
  std::vector<std::string> columns;
  if (const kvdb::TKVDBTable* table = State().table.get()) {
    for (int i = 0; i < table->FieldCount(); ++i) {
      const std::string& name = table->Fields(i)->FieldName();
      const std::string upper = AsciiUpper(name);
      if (upper != "ILANG" && upper != "ORGSTRING") columns.push_back(name);
    }
  }
  if (columns.empty()) columns = {"English", "Danish", "Norwegian", "Swedish", "German", "French", "Spanish"};
  return columns;
}

std::string TranslateText(std::string_view text) {
  std::string result(text);
  if (text.empty() || text.front() != '.') return result;
  try {
    TranslationState& s = State();
    const std::string key(text.substr(1));
    const std::string upper = AsciiUpper(key);
    const std::string* found = s.dictionary.Find(upper);
    result = found ? *found : std::string();
    s.dictionary.Add(upper, key);
    if (result.empty()) {
      result = "(" + std::string(text) + ")";
      // "." alone names no row: nothing to offer the translator.
      if (s.table && !key.empty()) AppendMissingKey(*s.table, key);
    }
  } catch (...) {
  }
  return result;
}

QString TranslateText(const QString& text) {
  if (!text.startsWith(QLatin1Char('.'))) return text;
  return kvdb::ui::FromEngineText(TranslateText(kvdb::ui::ToEngineText(text)));
}

QString TranslateMemoText(const QString& text) {
  qsizetype start = 0;
  qsizetype end = text.size();
  while (start < end && text[start].unicode() <= ' ') ++start;
  while (end > start && text[end - 1].unicode() <= ' ') --end;
  return TranslateText(text.mid(start, end - start));
}

}  // namespace korvalo
