// The configuration table: named sections of name=value texts, and its text form.
//
// Sections keep their value entries in the order they were added; a replaced
// value moves to the end of its section. Sections are written in the order in
// which they were created.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

// Error codes put on the crypto library's queue by the reader and writer.
// Library 14 is the configuration library; its reason texts are the library's own.
enum : int {
    KCONF_LIB = 14,
    KCONF_F_CONF_LOAD = 100,
    KCONF_F_CONF_SAVE = 101,
    KCONF_F_PUT_STRING = 102,
    KCONF_F_STR_COPY = 103,
    KCONF_R_MISSING_CLOSE_SQUARE_BRACKET = 100,
    KCONF_R_MISSING_EQUAL_SIGN = 101,
    KCONF_R_NO_CLOSE_BRACE = 102,
    KCONF_R_UNABLE_TO_CREATE_NEW_SECTION = 103,
    KCONF_R_VARIABLE_HAS_NO_VALUE = 104,
};

struct ConfEntry {
    std::string name;
    std::string value;
};

using ConfEntryList = std::list<ConfEntry>;

class Configuration {
  public:
    struct Section {
        std::string name;
        ConfEntryList entries;
        std::unordered_map<std::string, ConfEntryList::iterator> index;
    };

    Section* find_section(std::string_view name);
    const Section* find_section(std::string_view name) const;
    Section& add_section(std::string_view name);  // existing one, or a new one at the end
    void remove_section(std::string_view name);
    const std::list<Section>& sections() const { return sections_; }

  private:
    std::list<Section> sections_;
    std::unordered_map<std::string, std::list<Section>::iterator> section_index_;
};

using ConfigPtr = std::unique_ptr<Configuration>;

// An empty configuration: no section at all, not even "default".
ConfigPtr CONF_new();

// Reads the text form into conf (which keeps what was read before a failure).
// Returns false on a syntax failure, which is put on the library's error queue
// (library 14, reason of the table, the function name and line in its data).
// When line is given it receives the number of the line where reading stopped.
bool CONF_load(Configuration& conf, std::string_view text, long* line = nullptr);
// Reads into a new configuration; none on failure.
ConfigPtr CONF_load(std::string_view text, long* line = nullptr);

// Appends the text form of conf to out.
void CONF_save(const Configuration& conf, std::string& out);
std::string CONF_save(const Configuration& conf);

// The value of (section, name); a missing section means "default". A name that
// the section lacks falls back to the ENV section's environment lookup and then
// to the same name in "default". With no configuration: the environment variable.
const char* CONF_value(const Configuration* conf, const char* section, const char* name);

// The leading decimal digits of CONF_value's result; 0 when absent or not a digit.
long CONF_number(const Configuration* conf, const char* section, const char* name);

// The ordered entries of a section, or none when the section does not exist.
const ConfEntryList* CONF_section(const Configuration* conf, const char* section);

// Stores (section, name) = value; a missing section means "default". Returns 0 on
// success and 1 on failure (a missing configuration, name or value).
int PUT_STRING(Configuration* conf, const char* section, const char* name, const char* value);

// Deletes one entry, or with no name every entry of the section; an emptied
// section is removed. Returns 0 on success and 1 on failure.
int CONF_delete(Configuration* conf, const char* section, const char* name);

// Releases the configuration.
void CONF_destroy(ConfigPtr& conf);
