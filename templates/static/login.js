// Sign-in page: shows the message the server sent us back with, and gives
// gentle hints while a new member types. The hints never block a submit:
// the server applies the rules and its message is the one that counts.
"use strict";

(function () {
  function showServerMessage() {
    const message = new URLSearchParams(window.location.search).get("e");
    if (!message) return;
    const box = document.getElementById("server-error");
    box.textContent = message; // text only: the message comes from the URL
    box.hidden = false;
  }

  // Lengths are counted in UTF-8 bytes, as the server counts them.
  const byteLength = (text) => new TextEncoder().encode(text).length;

  // The Kelvin sign and the dotted capital I lower-case to ASCII letters, so
  // the server takes them too.
  const NAME_CHARS = /^[A-Za-z0-9_\u212A\u0130]*$/u;
  const PASSWORD_CHARS = /^[A-Za-z0-9_ !@#$%^&*(){}[\]~\u212A\u0130]*$/u;

  const rules = [
    { input: "register-username", hint: "register-username-rules", min: 4, max: 32, chars: NAME_CHARS },
    { input: "register-password", hint: "register-password-rules", min: 4, max: 64, chars: PASSWORD_CHARS },
  ];

  function watchRule(rule) {
    const input = document.getElementById(rule.input);
    const hint = document.getElementById(rule.hint);
    input.addEventListener("input", () => {
      const value = input.value;
      const length = byteLength(value);
      const fine = value === "" || (length >= rule.min && length <= rule.max && rule.chars.test(value));
      hint.classList.toggle("unmet", !fine);
    });
  }

  showServerMessage();
  rules.forEach(watchRule);
})();
