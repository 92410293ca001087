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
   * Threads of the inference runtime for this model's document runs: a positive integer.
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
}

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
  /** Every word of one text, dropped ones included, with its document value (not enumerable). */
  explain(text: string): WordExplanation[];
}
