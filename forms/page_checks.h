// The checks of the wizards' pages, run when Next, Finish or OK is pressed, and of the
// defaults sheet, which shows the same pages. A refused check names its page and the
// message the page shows in a box captioned "Error"; the page then stays open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "forms/messages.h"
#include "forms/sessions_page.h"
#include "forms/user_defaults.h"
#include "store/conf.h"
#include "x509/dn.h"

// The pages, in the new-user wizard's order (the defaults sheet shows keygen, dname,
// certvalidity and seslist).
enum class WizardPage { kKeygen, kEnterpass, kDname, kCertvalidity, kSeslist, kSaveas };

struct PageRefusal : Refusal {
    WizardPage page = WizardPage::kKeygen;
    // The desktop's box words some refusals in the catalogue's style where the command
    // line names the component ("Organization cannot contain "/"" for "the organization
    // (O) holds a "/" ..."); empty when the box shows message.
    std::string box_text;

    const std::string& box_message() const { return box_text.empty() ? message : box_text; }
};

// The shortest password the password page lets through.
inline constexpr size_t kMinPasswordLength = 8;

// The smallest key length the key-generation page lets through.
inline constexpr int64_t kMinKeyLength = 512;  // the library makes no shorter RSA key

// Key length read as a decimal number (decimal_read), at least kMinKeyLength (4010).
std::optional<PageRefusal> keygen_check(const std::string& keyLength);
// At least 8 characters (4006), then equal to the repetition (4007); the page stops at
// the first. After either refusal both fields are wiped and emptied.
std::optional<PageRefusal> enterpass_check(std::string& password, std::string& passwordCheck);
// Country exactly two characters (4202), then every field one the one-line name can
// carry (id 0: the core's line as message, and the catalogue's style as box_text);
// on success `subject` is composed (dn_compose).
std::optional<PageRefusal> dname_check(const DnFields& name, std::string& subject);
// The message for a name field (by its page label's words, "Common name") that the
// one-line name cannot carry; empty for DnValueFault::kNone.
std::string dn_field_message(std::string_view field, DnValueFault fault);
// Validity read as a decimal number, above 0 (4201).
std::optional<PageRefusal> certvalidity_check(const std::string& validity);
// Never refuses: the sessions page's check (sessions_page_check) over the CA's
// sessions with these places ticked.
void seslist_check(const Configuration& ca, SessionPlaces& sessions);
// Output file not empty (20111).
std::optional<PageRefusal> saveas_check(const std::string& outputFile);

// Which pages of the defaults sheet the user has opened: only those are checked on OK.
struct DefaultsPagesShown {
    bool keygen = false;
    bool dname = false;
    bool certvalidity = false;
    bool seslist = false;
};

// The OK check of the defaults sheet: the checks of the shown pages in tab order (the
// sessions page never fails). None when every shown page passes, else the first
// refusal.
std::optional<PageRefusal> defaults_check(const UserDefaults& values,
                                          const DefaultsPagesShown& shown);
