// The version reader (`TProjectRCVersion`): the texts of a version block, looked up the
// way the About box asks for them. The program's own block is compiled in from the
// project's version (app/version_block.h.in); tests give blocks of their own.
#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

// A version block: its translations and its texts. A text's key is
// "\StringFileInfo\<translation>\<name>", the translation as eight lower-case
// hexadecimal digits, language first ("\StringFileInfo\040904e4\ProductName").
struct VersionBlock {
    struct Translation {
        std::uint16_t language = 0;
        std::uint16_t code_page = 0;
    };
    std::vector<Translation> translations;  // "\VarFileInfo\Translation"
    std::map<QString, QString> texts;

    // Adds name's text under translation t.
    VersionBlock& set(Translation t, const QString& name, const QString& text);
};

// The block built into this program.
VersionBlock program_version_block();

// The sub-version appended to the file version in the About box's version line.
QString version_sub_version();

class VersionInfo {
  public:
    // The program's own block.
    VersionInfo();
    // A given block, or none. A block without a translation counts as none.
    explicit VersionInfo(std::optional<VersionBlock> block);

    // The texts of the first translation; nullopt when the block, its translation or
    // the key is missing.
    std::optional<QString> product_name() const;
    std::optional<QString> file_version() const;
    std::optional<QString> legal_notice() const;
    std::optional<QString> special_build() const;

    // The first translation, language in the upper 16 bits; nullopt without a block.
    std::optional<std::uint32_t> translation() const;

  private:
    std::optional<QString> query(const char* name) const;

    std::optional<VersionBlock> block_;
    std::uint32_t translation_ = 0;
};
