"""Writes a deterministic chat-style demo corpus (about 7 MB, three training
chunks) made of generated conversations in several scripts.

    python make_demo_text.py OUT [--bytes N] [--seed S]
"""

from __future__ import annotations

import argparse
import random

WORDS = {
    "en": "the of and to in is you that it he was for on are as with his they at be this "
    "have from or one had by word but not what all were we when your can said there "
    "use an each which she do how their if will up other about out many then them "
    "these so some her would make like him into time has look two more write go see "
    "number no way could people my than first water been call who oil its now find "
    "long down day did get come made may part tokenizer model train merge pair token".split(),
    "de": "der die und in den von zu das mit sich des auf für ist im dem nicht ein eine als "
    "auch es an werden aus er hat dass sie nach wird bei einer um am sind noch wie "
    "über größe schön müssen können".split(),
    "fr": "le de un être et à il avoir ne je son que se qui ce dans en du elle au pour pas "
    "vous par sur faire plus dire me on mon lui nous comme mais pouvoir où été très "
    "déjà français élève".split(),
    "ru": "и в не на я быть он с что а по это она этот к но они мы как из у который то за "
    "свой весь год от так о для ты же все тот мочь вы человек такой его сказать".split(),
    "el": "και το να του η της με που τα στο την σε θα από για δεν είναι ο οι τον στην".split(),
    "hi": "के है में की और से को का एक पर यह भी कि हैं था लिए नहीं तो ही या हो".split(),
    "ja": "の に は を た が で て と し れ さ ある いる も する から な こと として".split(),
    "ar": "في من على أن إلى عن مع هذا التي الذي كان هذه بين كل لا ما قد".split(),
}
EMOJI = ["🙂", "👍", "🎉", "❤️", "👩‍💻", "🇫🇷", "🇯🇵", "👋🏽", "✨"]


def sentence(rng: random.Random) -> str:
    lang = rng.choices(list(WORDS), weights=[8, 2, 2, 1, 1, 1, 1, 1])[0]
    words = rng.choices(WORDS[lang], k=rng.randint(4, 16))
    text = " ".join(words)
    text = text[0].upper() + text[1:] + rng.choice([".", ".", "!", "?"])
    if rng.random() < 0.1:
        text += " " + rng.choice(EMOJI)
    return text


def conversation(rng: random.Random) -> str:
    turns = []
    for _ in range(rng.randint(1, 3)):
        for role in ("user", "assistant"):
            body = " ".join(sentence(rng) for _ in range(rng.randint(1, 5)))
            turns.append(f"<|im_start|>{role}\n{body}<|im_end|>\n")
    return "".join(turns)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("out")
    parser.add_argument("--bytes", type=int, default=7_000_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    parts, size = [], 0
    while size < args.bytes:
        part = conversation(rng).encode()
        parts.append(part)
        size += len(part)
    with open(args.out, "wb") as f:
        f.write(b"".join(parts)[: args.bytes])


if __name__ == "__main__":
    main()
