// The four pages that every key-making sheet shares: key length, password, the
// distinguished name and the certificate's validity. Their fields are public texts:
// set them before the sheet runs, read them after it closed (the last check's values).
#pragma once

#include <string>

#include "dialogs/form_page.h"
#include "x509/dn.h"

class QLineEdit;

// Tkeygen: the RSA key length in bits.
class KeygenPage : public FormPage {
    Q_OBJECT

  public:
    explicit KeygenPage(QWidget* parent = nullptr);
    std::optional<PageRefusal> check() override;

    std::string keyLength;

  protected:
    void fill_controls() override;

  private:
    QLineEdit* key_length_;
};

// Tenterpass: the password and its repetition. The fields are wiped when the page goes
// and by wipe(); a refused check empties them while the edits keep what was typed.
class EnterpassPage : public FormPage {
    Q_OBJECT

  public:
    explicit EnterpassPage(QWidget* parent = nullptr);
    ~EnterpassPage() override;
    std::optional<PageRefusal> check() override;
    // Overwrites both fields and empties both edits.
    void wipe();

    std::string password;
    std::string passwordCheck;

  protected:
    void fill_controls() override;

  private:
    QLineEdit* password_;
    QLineEdit* password_check_;
};

// Tdname: the seven name components; a passing check composes subject from them.
class DnamePage : public FormPage {
    Q_OBJECT

  public:
    explicit DnamePage(QWidget* parent = nullptr);
    std::optional<PageRefusal> check() override;

    DnFields name;  // country ... mail
    std::string subject;

  protected:
    void fill_controls() override;

  private:
    QLineEdit* country_;
    QLineEdit* state_;
    QLineEdit* locality_;
    QLineEdit* organization_;
    QLineEdit* unit_;
    QLineEdit* common_;
    QLineEdit* mail_;
};

// Tcertvalidity: the certificate's validity in days.
class CertvalidityPage : public FormPage {
    Q_OBJECT

  public:
    explicit CertvalidityPage(QWidget* parent = nullptr);
    std::optional<PageRefusal> check() override;

    std::string validity;

  protected:
    void fill_controls() override;

  private:
    QLineEdit* validity_;
};
