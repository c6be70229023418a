// Moving a password out of a masked QLineEdit with as few unwiped copies as Qt allows:
// the field's own text buffer is overwritten when the field is cleared.
#pragma once

#include <string>

class QLineEdit;

// Puts the field's text, as UTF-8, into out (whose old content is wiped first) and
// wipes the conversion's temporary bytes.
void read_secret(const QLineEdit* field, std::string& out);
// Empties the field and overwrites the text buffer it held.
void clear_secret(QLineEdit* field);
