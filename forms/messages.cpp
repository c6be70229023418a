/*
 * Holds the message catalogue as a sorted constexpr array and answers lookups by binary search. A
 * compile-time check rejects ids that are out of order, so a new message must be inserted at its
 * id's place. refusal_of turns a catalogue text into the Refusal that form checks return.
 */
#include "forms/messages.h"

#include <algorithm>
#include <array>

namespace {

// Kept in ascending id order, so that a lookup can search it.
constexpr std::array<Message, 25> kCatalogue = {{
    {kMsgAreYouSure, "Are you sure?"},
    {kMsgError, "Error"},
    {kMsgWriteFile, "Unable to write file"},
    {kMsgSaveChanges, "Configuration file has changed.\r\nSave changes before closing?"},
    {kMsgReadFile, "Unable to read file"},
    {kMsgPasswordShort, "Password is too short"},
    {kMsgPasswordMismatch, "Passwords do not match"},
    {kMsgDisplayObject, "Unable to display object"},
    {kMsgNameEmpty, "Object name cannot be empty"},
    {kMsgKeyLength, "Key must be at least 512 bits long"},
    {kMsgLocalPortEmpty, "Local port cannot be empty"},
    {kMsgServerHostEmpty, "Server host name cannot be empty"},
    {kMsgServerPortEmpty, "Server port cannot be empty"},
    {kMsgGenerateKey, "Unable to generate new key"},
    {kMsgDeleteObject, "Unable to delete object"},
    {kMsgChangePassword, "Unable to change password"},
    {kMsgNameChars, "Object name should consist of alphanumeric characters"},
    {kMsgDeleteCaCert, "Do you want to delete selected CA certificate?"},
    {kMsgValidity, "Certificate validity must be positive integer"},
    {kMsgCountryCode,
     "Country code must conform to ISO 3166 standard.\r\n"
     "Country codes consist of two capital letters."},
    {kMsgCreateUserFile, "Unable to create Telvo configuration file for user"},
    {kMsgShowCertificate, "Unable to show certificate"},
    {kMsgOutputFileEmpty, "Output file name cannot be empty"},
    {kMsgDeleteSession, "Do you want to delete selected session?"},
    {kMsgAddSession, "Unable to add session to configuration file"},
}};

// std::is_sorted is constexpr here, so an entry added out of place stops the build instead of
// making lower_bound miss ids.
static_assert(std::is_sorted(kCatalogue.begin(), kCatalogue.end(),
                             [](const Message& a, const Message& b) { return a.id < b.id; }));

}  // namespace

std::span<const Message> message_catalogue() {
    return kCatalogue;
}

std::string_view message_text(int id) {
    // lower_bound finds the first entry whose id is not below the one wanted. For example, 4014
    // lands on 4015, whose id differs, so the empty text is returned.
    auto it = std::lower_bound(kCatalogue.begin(), kCatalogue.end(), id,
                               [](const Message& m, int wanted) { return m.id < wanted; });
    return it != kCatalogue.end() && it->id == id ? it->text : std::string_view();
}

Refusal refusal_of(int message_id) {
    // The view is copied into a std::string so the refusal owns its text. An unknown id gives a
    // refusal carrying that id and an empty message.
    return Refusal{message_id, std::string(message_text(message_id))};
}
