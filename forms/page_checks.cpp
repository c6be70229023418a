#include "forms/page_checks.h"

#include "forms/decimal.h"
#include "store/ossl.h"

static_assert(kDnCountryMessageId == kMsgCountryCode);

namespace {

PageRefusal refused(WizardPage page, int message_id) {
    PageRefusal refusal;
    static_cast<Refusal&>(refusal) = refusal_of(message_id);
    refusal.page = page;
    return refusal;
}

}  // namespace

std::optional<PageRefusal> keygen_check(const std::string& keyLength) {
    if (decimal_read(keyLength) >= kMinKeyLength) return std::nullopt;
    return refused(WizardPage::kKeygen, kMsgKeyLength);
}

std::optional<PageRefusal> enterpass_check(std::string& password, std::string& passwordCheck) {
    std::optional<PageRefusal> refusal;
    if (password.size() < kMinPasswordLength) {
        refusal = refused(WizardPage::kEnterpass, kMsgPasswordShort);
    } else if (password != passwordCheck) {
        refusal = refused(WizardPage::kEnterpass, kMsgPasswordMismatch);
    }
    if (refusal) {
        wipe_string(password);
        wipe_string(passwordCheck);
    }
    return refusal;
}

std::optional<PageRefusal> dname_check(const DnFields& name, std::string& subject) {
    DnComposeResult composed = dn_compose(name);
    if (composed.message_id == kMsgCountryCode) return refused(WizardPage::kDname, kMsgCountryCode);
    if (!composed.ok) {
        PageRefusal refusal;
        refusal.page = WizardPage::kDname;
        refusal.message = composed.problem;
        if (!refusal.message.empty() && refusal.message.back() == '\n') refusal.message.pop_back();
        return refusal;
    }
    subject = composed.subject;
    return std::nullopt;
}

std::optional<PageRefusal> certvalidity_check(const std::string& validity) {
    if (decimal_read(validity) > 0) return std::nullopt;
    return refused(WizardPage::kCertvalidity, kMsgValidity);
}

void seslist_check(const Configuration& ca, SessionPlaces& sessions) {
    sessions = sessions_page_check(sessions_page_refresh(ca, sessions));
}

std::optional<PageRefusal> saveas_check(const std::string& outputFile) {
    if (!outputFile.empty()) return std::nullopt;
    return refused(WizardPage::kSaveas, kMsgOutputFileEmpty);
}

std::optional<PageRefusal> defaults_check(const UserDefaults& values,
                                          const DefaultsPagesShown& shown) {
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
