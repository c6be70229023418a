// The program's message catalogue: every text that a validation box, a confirmation
// box, the save question or the error dialog's headline shows, by its string-table
// id, and the refusal that a form check returns.
#pragma once

#include <span>
#include <string>
#include <string_view>

inline constexpr int kMsgAreYouSure = 4001;        // caption of confirmation boxes
inline constexpr int kMsgError = 4002;             // caption of validation boxes
inline constexpr int kMsgWriteFile = 4003;         // error: Save, Save As
inline constexpr int kMsgSaveChanges = 4004;       // the save question before closing
inline constexpr int kMsgReadFile = 4005;          // error: Open, adding a CA certificate
inline constexpr int kMsgPasswordShort = 4006;     // validation
inline constexpr int kMsgPasswordMismatch = 4007;  // validation
inline constexpr int kMsgDisplayObject = 4008;     // error
inline constexpr int kMsgNameEmpty = 4009;         // validation
inline constexpr int kMsgKeyLength = 4010;         // validation
inline constexpr int kMsgLocalPortEmpty = 4011;    // validation
inline constexpr int kMsgServerHostEmpty = 4012;   // validation
inline constexpr int kMsgServerPortEmpty = 4013;   // validation
inline constexpr int kMsgGenerateKey = 4015;       // error: New
inline constexpr int kMsgDeleteObject = 4020;      // error
inline constexpr int kMsgChangePassword = 4022;    // error
inline constexpr int kMsgNameChars = 4030;         // validation
inline constexpr int kMsgDeleteCaCert = 4088;      // confirmation
inline constexpr int kMsgValidity = 4201;          // validation
inline constexpr int kMsgCountryCode = 4202;       // validation
inline constexpr int kMsgCreateUserFile = 4203;    // error: Create user, Certify user, Export
inline constexpr int kMsgShowCertificate = 6011;   // error: View user certificate
inline constexpr int kMsgOutputFileEmpty = 20111;  // validation
inline constexpr int kMsgDeleteSession = 50010;    // confirmation
inline constexpr int kMsgAddSession = 50020;       // validation box

struct Message {
    int id;
    std::string_view text;
};

// The whole catalogue in ascending id order. The texts are static.
std::span<const Message> message_catalogue();

// The text of a message id; the empty text for an id without one (what the dialogs
// then show). Line breaks inside a text are CR LF.
std::string_view message_text(int id);

// Why a form was not accepted: the message the form shows in a box captioned "Error"
// (kMsgError), the form staying open. message_id 0 marks a text that is not in the
// catalogue.
struct Refusal {
    int message_id = 0;
    std::string message;

    bool operator==(const Refusal&) const = default;
};

// The refusal with the catalogue's text of that id.
Refusal refusal_of(int message_id);
