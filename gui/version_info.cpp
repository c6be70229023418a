/*
 * Builds and reads version blocks: texts are stored in a map under keys made of the translation
 * and the text's name, program_version_block fills one translation from the compiled-in values,
 * and VersionInfo answers lookups only through the block's first translation.
 */
#include "gui/version_info.h"

#include "krandle_version_block.h"

namespace {
QString text_key(std::uint32_t translation, const QString& name) {
    // The translation as eight lower-case hexadecimal digits, zero-padded: language 0x0409 with
    // code page 0x04e4 gives 040904e4.
    return QStringLiteral("\\StringFileInfo\\%1\\%2")
        .arg(translation, 8, 16, QLatin1Char('0'))
        .arg(name);
}

std::uint32_t translation_value(const VersionBlock::Translation& t) {
    // Language in the upper 16 bits, code page in the lower.
    return (std::uint32_t{t.language} << 16) | t.code_page;
}
}  // namespace

VersionBlock& VersionBlock::set(Translation t, const QString& name, const QString& text) {
    // A second text under the same translation and name replaces the first.
    texts[text_key(translation_value(t), name)] = text;
    // Returned so that calls can be chained.
    return *this;
}

VersionBlock program_version_block() {
    const VersionBlock::Translation t{KRANDLE_VERSION_LANGUAGE, KRANDLE_VERSION_CODE_PAGE};
    VersionBlock block;
    // Exactly one translation, and the program block sets no SpecialBuild, so special_build() is
    // nullopt for it.
    block.translations.push_back(t);
    const auto text = [](const char* utf8) { return QString::fromUtf8(utf8); };
    block.set(t, "CompanyName", text(KRANDLE_VERSION_COMPANY_NAME))
        .set(t, "FileDescription", text(KRANDLE_VERSION_FILE_DESCRIPTION))
        .set(t, "FileVersion", text(KRANDLE_VERSION_FILE))
        .set(t, "InternalName", text(KRANDLE_VERSION_INTERNAL_NAME))
        .set(t, "OriginalFilename", text(KRANDLE_VERSION_ORIGINAL_FILENAME))
        .set(t, "ProductName", text(KRANDLE_VERSION_PRODUCT_NAME))
        .set(t, "ProductVersion", text(KRANDLE_VERSION_PRODUCT_VERSION))
        .set(t, "LegalCopyright", text(KRANDLE_VERSION_LEGAL_COPYRIGHT));
    return block;
}

QString version_sub_version() {
    return QStringLiteral(KRANDLE_VERSION_SUB);
}

VersionInfo::VersionInfo() : VersionInfo(program_version_block()) {}

// With no block or no translation, block_ stays empty and translation_ stays 0.
VersionInfo::VersionInfo(std::optional<VersionBlock> block) {
    // Only the first translation is ever read; without one the texts cannot be
    // addressed, so the block is as good as absent.
    if (block && !block->translations.empty()) {
        translation_ = translation_value(block->translations.front());
        block_ = std::move(block);
    }
}

std::optional<QString> VersionInfo::product_name() const {
    return query("ProductName");
}
std::optional<QString> VersionInfo::file_version() const {
    return query("FileVersion");
}
std::optional<QString> VersionInfo::legal_notice() const {
    return query("LegalCopyright");
}
std::optional<QString> VersionInfo::special_build() const {
    return query("SpecialBuild");
}

std::optional<std::uint32_t> VersionInfo::translation() const {
    // translation_ counts only while a block is held, so 0 is never reported without one.
    if (!block_) return std::nullopt;
    return translation_;
}

std::optional<QString> VersionInfo::query(const char* name) const {
    if (!block_) return std::nullopt;
    // Keys use only the first translation, so texts stored under any other translation are never
    // found.
    const auto it = block_->texts.find(text_key(translation_, QLatin1String(name)));
    if (it == block_->texts.end()) return std::nullopt;
    return it->second;
}
