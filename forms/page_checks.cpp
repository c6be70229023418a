/*
 * Implements the wizard pages' core checks. Each one takes the page's texts and returns either
 * nothing or a PageRefusal naming the page and the message. keygen and certvalidity go through
 * decimal_read, enterpass empties its inputs when it refuses, dname_check sets subject on success,
 * and defaults_check runs only the checks of the pages shown and stops at the first refusal.
 */
#include "forms/page_checks.h"

#include "forms/decimal.h"
#include "store/ossl.h"

// dname_check compares dn_compose's message id with kMsgCountryCode, and the build fails if
// kDnCountryMessageId names another id.
static_assert(kDnCountryMessageId == kMsgCountryCode);

namespace {

struct NameField {
    const char* words;
    std::string DnFields::*member;
};
// Listed in the order the name page shows its edits, so the first field with a fault supplies the
// box text.
constexpr NameField kNameFields[] = {
    {"Country code", &DnFields::country},     {"State", &DnFields::state},
    {"Locality", &DnFields::locality},        {"Organization", &DnFields::organization},
    {"Organizational unit", &DnFields::unit}, {"Common name", &DnFields::common},
    {"E-mail address", &DnFields::mail},
};

PageRefusal refused(WizardPage page, int message_id) {
    PageRefusal refusal;
    // Assigning through the Refusal base fills message_id and message, and page is set afterwards.
    static_cast<Refusal&>(refusal) = refusal_of(message_id);
    refusal.page = page;
    return refusal;
}

}  // namespace

std::optional<PageRefusal> keygen_check(const std::string& keyLength) {
    // A text beyond the 64-bit range saturates to the maximum and passes, while a non-numeric one
    // reads as 0.
    if (decimal_read(keyLength) >= kMinKeyLength) return std::nullopt;
    return refused(WizardPage::kKeygen, kMsgKeyLength);
}

std::optional<PageRefusal> enterpass_check(std::string& password, std::string& passwordCheck) {
    std::optional<PageRefusal> refusal;
    // size() counts UTF-8 bytes, so a non-ASCII character counts more than once toward the
    // minimum.
    if (password.size() < kMinPasswordLength) {
        refusal = refused(WizardPage::kEnterpass, kMsgPasswordShort);
    } else if (password != passwordCheck) {
        refusal = refused(WizardPage::kEnterpass, kMsgPasswordMismatch);
    }
    // Only a refusal wipes; on success both texts stay in the fields.
    if (refusal) {
        wipe_string(password);
        wipe_string(passwordCheck);
    }
    return refusal;
}

std::optional<PageRefusal> dname_check(const DnFields& name, std::string& subject) {
    DnComposeResult composed = dn_compose(name);
    // A bad country code uses the catalogue's text. Other failures carry dn_compose's problem text
    // with message_id left at 0.
    if (composed.message_id == kMsgCountryCode) return refused(WizardPage::kDname, kMsgCountryCode);
    if (!composed.ok) {
        PageRefusal refusal;
        refusal.page = WizardPage::kDname;
        refusal.message = composed.problem;
        // At most one trailing newline is dropped. box_text then names the first of the seven
        // fields whose value has a fault, and stays empty when none has.
        if (!refusal.message.empty() && refusal.message.back() == '\n') refusal.message.pop_back();
        for (const NameField& f : kNameFields) {
            refusal.box_text = dn_field_message(f.words, dn_value_fault(name.*(f.member)));
            if (!refusal.box_text.empty()) break;
        }
        return refusal;
    }
    // subject is written only on success, so a refused check leaves the previous subject in place.
    subject = composed.subject;
    return std::nullopt;
}

std::string dn_field_message(std::string_view field, DnValueFault fault) {
    const std::string f(field);
    switch (fault) {
        case DnValueFault::kNone:
            return {};
        case DnValueFault::kSlash:
            return f + " cannot contain \"/\"";
        case DnValueFault::kZeroByte:
        case DnValueFault::kControl:
            return f + " cannot contain control characters";
        case DnValueFault::kNotUtf8:
            return f + " must be valid UTF-8 text";
        case DnValueFault::kTooLong:
            return f + " cannot be longer than 254 characters";
    }
    return {};
}

std::optional<PageRefusal> certvalidity_check(const std::string& validity) {
    // Zero, negative and non-numeric texts are refused.
    if (decimal_read(validity) > 0) return std::nullopt;
    return refused(WizardPage::kCertvalidity, kMsgValidity);
}

void seslist_check(const Configuration& ca, SessionPlaces& sessions) {
    // sessions is replaced whole by the result of refreshing against ca and then checking. This
    // check never returns a refusal.
    sessions = sessions_page_check(sessions_page_refresh(ca, sessions));
}

std::optional<PageRefusal> saveas_check(const std::string& outputFile) {
    // Only emptiness is tested, so a text of spaces passes.
    if (!outputFile.empty()) return std::nullopt;
    return refused(WizardPage::kSaveas, kMsgOutputFileEmpty);
}

std::optional<PageRefusal> defaults_check(const UserDefaults& values,
                                          const DefaultsPagesShown& shown) {
    // The checks run in page order and the first refusal is returned. The subject is a local, so a
    // passing name check stores nothing.
    if (shown.keygen) {
        if (auto refusal = keygen_check(values.keyLength)) return refusal;
    }
    if (shown.dname) {
        std::string subject;
        if (auto refusal = dname_check(values.name, subject)) return refusal;
    }
    if (shown.certvalidity) {
        if (auto refusal = certvalidity_check(values.validity)) return refusal;
    }
    return std::nullopt;
}
