"""A minimal uncased WordPiece encoder for checks: lower-cases ASCII text, splits
it at white space and punctuation, and splits each word greedily into the
longest pieces the vocabulary has ("##" marks a continuation)."""
import string


class WordPiece:
    def __init__(self, vocab, unk="[UNK]", cls="[CLS]", sep="[SEP]", max_chars=100):
        self.vocab = vocab
        self.unk_id = vocab[unk]
        self.cls_id = vocab[cls]
        self.sep_id = vocab[sep]
        self.max_chars = max_chars

    @staticmethod
    def from_tokenizer_json(doc):
        model = doc["model"]
        return WordPiece(model["vocab"], unk=model.get("unk_token", "[UNK]"),
                         max_chars=model.get("max_input_chars_per_word", 100))

    @staticmethod
    def words(text):
        out, word = [], ""
        for ch in text.lower():
            if ch.isspace() or ch in string.punctuation:
                if word:
                    out.append(word)
                word = ""
                if ch in string.punctuation:
                    out.append(ch)
            else:
                word += ch
        if word:
            out.append(word)
        return out

    def pieces(self, word):
        if len(word) > self.max_chars:
            return [self.unk_id]
        ids, start = [], 0
        while start < len(word):
            end = len(word)
            while end > start:
                piece = word[start:end] if start == 0 else "##" + word[start:end]
                if piece in self.vocab:
                    ids.append(self.vocab[piece])
                    break
                end -= 1
            if end == start:
                return [self.unk_id]
            start = end
        return ids

    def encode(self, text):
        """Returns the ids of [CLS] text [SEP]."""
        ids = [self.cls_id]
        for word in self.words(text):
            ids.extend(self.pieces(word))
        ids.append(self.sep_id)
        return ids
