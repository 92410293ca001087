// Type declarations of the native module vesk.

/** Options of `new Vesk(options)`; an absent or undefined field takes its default. */
export interface VeskOptions {
  /** Exponent of the document weighting, rounded to a 32-bit float. Default 0.5. */
  alpha?: number;
  /** Root of the local model cache, relative to the working directory. Default ".vesk_cache". */
  cacheDir?: string;
  /** Whether downloads draw a progress line when standard error is a terminal. Default true. */
  showDownloadProgress?: boolean;
  /**
   * Threads of the inference runtime for this model's document runs: an integer from 1 to 256.
   * Default: the processors available to the process.
   */
  threads?: number;
}

/** Options of the Promise methods. */
export interface VeskCallOptions {
  /**
   * Aborts the call: the Promise rejects with the signal's reason (an Error named
   * "AbortError" when it has none) and the remaining work is skipped.
   */
  signal?: AbortSignal;
  /**
   * Called on the JavaScript thread while the call runs, with the texts done so far: at
   * most about ten times a second, and once with `done === total` just before the call
   * resolves. What it throws rejects the call and cancels the remaining work.
   */
  onProgress?: (progress: Progress) => void;
}

/** How far a call over `total` texts has come. */
export interface Progress {
  done: number;
  total: number;
}

/** Options of `Index.add`. */
/**
 * One text's sparse vector: `indices[k]` pairs with `values[k]`. Indices are signed
 * 32-bit integers (the index 2147483648 arrives as -2147483648); values are 32-bit
 * floats widened to numbers. The order of the entries carries no meaning.
 */
export interface SparseEmbedding {
  indices: number[];
  values: number[];
}

/**
 * One text's kept words counted by stem index: `indices` as `queryEmbed` gives them (same
 * order), `counts[k]` the occurrences of `indices[k]`, `length` the number of kept words.
 */
export interface TermCounts {
  indices: number[];
  counts: number[];
  length: number;
}

/** One document's vector and its term counts, both from the encoding the model ran on. */
export interface DocumentWithTerms {
  vector: SparseEmbedding;
  terms: TermCounts;
}

/** What the document path makes of one word; `stem`, `index` and `value` are null when dropped. */
export interface WordExplanation {
  word: string;
  /** The tokens the word was built from, as the vocabulary spells them ("##" continuations). */
  pieces: string[];
  /** False for a stopword or a punctuation mark. */
  kept: boolean;
  stem: string | null;
  index: number | null;
  /** The value `embed([text])` gives `index`. */
  value: number | null;
}

/** The `code` of an Error thrown by the module. */
export type VeskErrorCode =
  | 'Ok'
  | 'InvalidArg'
  | 'ObjectExpected'
  | 'StringExpected'
  | 'NameExpected'
  | 'FunctionExpected'
  | 'NumberExpected'
  | 'BooleanExpected'
  | 'ArrayExpected'
  | 'GenericFailure'
  | 'PendingException'
  | 'Cancelled'
  | 'EscapeCalledTwice'
  | 'HandleScopeMismatch'
  | 'CallbackScopeMismatch'
  | 'QueueFull'
  | 'Closing'
  | 'BigintExpected'
  | 'DateExpected'
  | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected'
  | 'WouldDeadlock'
  | 'NoExternalBuffersAllowed'
  | 'Unknown';

/**
 * An Error thrown by the module. Exceptions that script code raised while an
 * argument was read (a throwing getter, proxy trap or toJSON) are thrown unchanged instead.
 */
export interface VeskError extends Error {
  code: VeskErrorCode;
  /** The failure behind a construction error's fixed message (e.g. the Hub client's error). */
  cause?: Error;
}

/**
 * A loaded model. The constructor, embed and queryEmbed run synchronously on the calling
 * thread; embedAsync and queryEmbedAsync compute on the libuv thread pool.
 */
export declare class Vesk {
  /**
   * Loads the model from the cache, downloading missing files from the Hub first.
   * Blocks until the model is ready; throws a VeskError on failure.
   */
  constructor(options?: VeskOptions | null);
  /** Attention-weighted vectors of documents, one per text, in input order. */
  embed(texts: readonly string[]): SparseEmbedding[];
  /** Query vectors, one per text, in input order; every value is 1. */
  queryEmbed(texts: readonly string[]): SparseEmbedding[];
  /**
   * The result of `embed(texts)`, computed off the JavaScript thread. The texts are
   * read when the call is made; every failure rejects with the Error `embed` would throw.
   */
  embedAsync(texts: readonly string[], options?: VeskCallOptions | null): Promise<SparseEmbedding[]>;
  /** The result of `queryEmbed(texts)`, computed off the JavaScript thread, as embedAsync. */
  queryEmbedAsync(texts: readonly string[], options?: VeskCallOptions | null): Promise<SparseEmbedding[]>;
  /** Stem counts per text, without the model (not enumerable). */
  termCounts(texts: readonly string[]): TermCounts[];
  /** Promise form of `termCounts`, computed off the JavaScript thread; `options.signal` cancels it. */
  termCountsAsync(texts: readonly string[], options?: VeskCallOptions): Promise<TermCounts[]>;
  /**
   * Each document's vector (as `embed` gives it) with its term counts, computed together off
   * the JavaScript thread from one tokenization (not enumerable). The term counts equal
   * `termCounts` of the text, except that a text spelling a special token ("[SEP]") counts
   * no word for it, as its vector does not.
   */
  embedWithTermsAsync(texts: readonly string[], options?: VeskCallOptions | null): Promise<DocumentWithTerms[]>;
  /**
   * As `embedWithTermsAsync`, over the whole of each text (not enumerable; what `Index.add`
   * uses by default): the counts cover all its words, the vector is made over windows of the
   * encoder's length that overlap by 128 tokens (at most half a window) and never split a
   * word, each stem keeping its largest value. A text that fits one window gets exactly
   * `embedWithTermsAsync`'s result. The vector covers at most 32 windows (about 12,000 tokens);
   * the counts always cover the whole text.
   */
  embedWholeWithTermsAsync(texts: readonly string[], options?: VeskCallOptions | null): Promise<DocumentWithTerms[]>;
  /** Every word of one text, dropped ones included, with its document value (not enumerable). */
  explain(text: string): WordExplanation[];
}

/**
 * A ranking mode of `Index.search`: "vesk" the idf-weighted dot product of the vectors, "bm25"
 * Okapi BM25 over the stored word counts (a word the query holds c times weighs 9c / (c + 8)),
 * "hybrid" lambda times vesk over its best score plus bm25 (with feedback, by default) over its
 * best score.
 */
export type Scoring = 'vesk' | 'bm25' | 'hybrid';

/**
 * Feedback settings: the BM25 part is ranked again with the `terms` words that weigh most in the
 * first ranking's `documents` best documents added to the query, whose own words keep `weight`.
 */
export interface FeedbackOptions {
  /** Documents read, 1 to 1000. Default 15. */
  documents?: number;
  /** Words added, 1 to 1000. Default 30. */
  terms?: number;
  /** The share of the query's own words, 0 to 1. Default 0.2. */
  weight?: number;
}

/** Options of `Index.search`. */
export interface SearchOptions {
  /** How many documents, a whole number of at least 1. Default 10. */
  k?: number;
  /** Default "hybrid". */
  scoring?: Scoring;
  /** The weight of the vesk part in "hybrid" scoring, at least 0. Default 0.7. */
  lambda?: number;
  /**
   * Pseudo-relevance feedback for the BM25 part ("bm25" and "hybrid" only): true for the default
   * settings, false for none. Default on for "hybrid", off for "bm25".
   */
  feedback?: boolean | FeedbackOptions;
  /** Put each hit's kept text (see `AddOptions.keepText`) on it as `text`. Default false. */
  withText?: boolean;
  /** Put on each hit what made its score, as `explain`. Default false. */
  explain?: boolean;
}

/** Options of `Index.add`. */
export interface AddOptions {
  /**
   * Keep each document's text in the store, cut to its first 65,536 characters (true) or to this
   * many (1 to 1,048,576). Default false: nothing of the text is kept.
   */
  keepText?: boolean | number;
  /**
   * Count and embed the whole of each text (true, the default: `Vesk.embedWholeWithTermsAsync`),
   * or only what the encoder sees in one window, its first 512 tokens or so (false:
   * `Vesk.embedWithTermsAsync`). A text longer than a window costs one model run per window.
   */
  wholeText?: boolean;
  /** As for the Promise methods of Vesk, counted over all the documents of the call. */
  onProgress?: (progress: Progress) => void;
}

/** What one query word gave a hit: `index` unsigned, as `Vesk.explain` gives it. */
export interface WordContribution {
  index: number;
  /** The document's vector value for the word, 0 if none. */
  weight: number;
  /** The word's count in the document. */
  count: number;
  vesk: number;
  bm25: number;
}

/**
 * What made a hit's score: the part of each mode ("hybrid": the weighted, normalised parts that add
 * up to the score; otherwise the mode's part, the other 0), and each word of the ranking (the
 * query's, then those feedback added) that the document holds.
 */
export interface HitExplanation {
  vesk: number;
  bm25: number;
  words: WordContribution[];
}

/** Options of `openIndex`. */
export interface OpenIndexOptions {
  /** The model that embeds added documents and queries. */
  vesk: Vesk;
  /**
   * Where the index lives: "sqlite:PATH" (default "sqlite:vesk-index.db"), ":memory:", or
   * "opensearch:http://HOST:PORT/INDEX" ("opensearch:INDEX" when `client` is given).
   */
  store?: string;
  /** An OpenSearch client to use instead of a URL (authentication and TLS are its own). */
  client?: unknown;
  /** Open an existing SQLite file read-only: searching works, add and remove reject. Default false. */
  readOnly?: boolean;
}

/** One ranked document. */
export interface SearchHit {
  id: string;
  score: number;
  /** With `withText`, the kept text, if the document has one. */
  text?: string;
  /** With `explain`. */
  explain?: HitExplanation;
}

/** An index of texts; every method returns a promise and rejects with an Error on bad input. */
export interface Index {
  /** Embeds and stores the documents; an id already present is replaced. One transaction on SQLite. */
  add(docs: readonly { readonly id: string; readonly text: string }[], options?: AddOptions | null): Promise<void>;
  /** The k best documents for a query text, best first, equal scores by id ascending. */
  search(text: string, options?: SearchOptions): Promise<SearchHit[]>;
  /** Removes the documents with these ids; resolves to the number that were present. */
  remove(ids: readonly string[]): Promise<number>;
  /**
   * Reorganises the stored index for faster searches (SQLite: one row of postings a term, similar
   * documents numbered together, the file compacted; OpenSearch: one segment). Rankings stay the same.
   */
  optimize(): Promise<void>;
  /** The subset of these ids that are stored. */
  has(ids: readonly string[]): Promise<Set<string>>;
  /** The number of stored documents. */
  count(): Promise<number>;
  /** Waits for calls in progress, then closes the store; later calls reject. */
  close(): Promise<void>;
}

/** Opens the index in `store`, creating it when missing. */
export declare function openIndex(options: OpenIndexOptions): Promise<Index>;
