// Types of the tovelin-camera-bridge package: the host application's way to
// activate the Tovelin Camera, read where it stands and feed it frames.

/** The one video format the camera takes; `prepare` and `start` check it. */
export interface CameraConfiguration {
  /** Must be 1280. */
  width: number;
  /** Must be 720. */
  height: number;
  /** Frames per second; must convert to 30. */
  fps: number;
  /** "bgra" or "bgra8", in any letter case. */
  pixelFormat: string;
}

/** One finished frame for `pushFrame`. */
export interface CameraFrame {
  /** Must be 1280. */
  width: number;
  /** Must be 720. */
  height: number;
  /** Must be 30. */
  fps: number;
  /**
   * The host's own time stamp in microseconds. It must be a number, but the
   * camera stamps each frame with the host clock's current time instead.
   */
  timestampUs: number;
  /**
   * Exactly 3,686,400 bytes: 720 rows of 1280 pixels, top row first, each
   * pixel the bytes blue, green, red, alpha. A plain ArrayBuffer, not a
   * Buffer, Uint8Array or other view.
   */
  data: ArrayBuffer;
}

/**
 * The words that `getStatus` reports in `cameraStatus`: "active" while macOS
 * lists the camera, else the word the last activation step stored.
 */
export type CameraStatusWord =
  | 'unknown'
  | 'active'
  | 'activation-requested'
  | 'awaiting-user-approval'
  | 'activation-completed'
  | 'deactivation-requested'
  | 'deactivation-awaiting-user-approval'
  | 'deactivation-completed'
  | 'restart-required'
  | 'error';

/**
 * How the host's frames fare, as `getStatus` reports it in `sinkState`:
 * - `stopped`: the producer is not started;
 * - `streaming`: started, and the camera takes its frames;
 * - `reconnecting`: started, but the camera went away (its extension ended,
 *   or the camera service restarted); `pushFrame` opens and starts the sink
 *   again by itself once the camera is back;
 * - `stalled`: started, but the camera has taken no frame for over a second.
 */
export type SinkState = 'stopped' | 'streaming' | 'reconnecting' | 'stalled';

/** Where the camera stands, as `getStatus` resolves it. */
export interface CameraStatus {
  /** The Mac runs macOS 13 or newer. */
  supported: boolean;
  /** The Camera Extension ships inside this application's bundle. */
  toolAvailable: boolean;
  /** macOS lists the camera (same as `sourceRegistered`). */
  installed: boolean;
  /** macOS lists the camera as a video capture device. */
  sourceRegistered: boolean;
  /** The sink stream is started (false while it reconnects: the sink is closed then). */
  producerRunning: boolean;
  /** Always the same as `producerRunning`. */
  streaming: boolean;
  /** False while the producer is started but the camera is gone or has taken no frame for over a second. */
  extensionResponsive: boolean;
  /** Frames waiting in the sink queue; 0 when the sink is closed. */
  queueCount: number;
  /** Capacity of the sink queue; 0 when the sink is closed. */
  queueCapacity: number;
  /** "Tovelin Camera". */
  deviceName: string;
  /** "active" once macOS lists the camera, whatever is stored; else the last activation word ("unknown" before any). */
  cameraStatus: CameraStatusWord;
  /** Frames delivered into the sink since the last `start`. */
  framesReceived: number;
  /** Frames refused or not delivered since the last `start` (and before the first). */
  framesDropped: number;
  /** 1280. */
  width: number;
  /** 720. */
  height: number;
  /** 30. */
  fps: number;
  /** How the host's frames fare: stopped, streaming, reconnecting or stalled. */
  sinkState: SinkState;
  /**
   * A sentence for the user, present only when there is something to say: a
   * stored activation message first, then what a reconnecting or stalled
   * sink means, then what the system, the bundle or the activation word asks.
   */
  reason?: string;
}

/** What `install` and `uninstall` return. */
export type ActivationResult =
  | {
      /** The request was queued; the outcome arrives later through `getStatus`. */
      ok: true;
    }
  | {
      /** The request was refused at once. */
      ok: false;
      /** Why, in a sentence for the user. */
      error: string;
    };

/**
 * Samples the camera's state off the JavaScript thread.
 * Rejects with an Error when the sampling fails; throws an Error when it
 * cannot be queued at all.
 */
export function getStatus(): Promise<CameraStatus>;

/**
 * Asks macOS to activate the Camera Extension (with the user's approval).
 * Never throws; returns at once. The application must run from /Applications.
 */
export function install(): ActivationResult;

/**
 * Closes the sink and asks macOS to deactivate the Camera Extension.
 * Never throws; returns at once. The application must run from /Applications.
 */
export function uninstall(): ActivationResult;

/**
 * Checks the configuration and connects to the camera's sink stream.
 * @throws TypeError when the argument is not one object or a property is missing.
 * @throws RangeError when the format is not 1280x720 BGRA at 30 fps.
 * @throws Error when the camera cannot be reached.
 */
export function prepare(config: CameraConfiguration): void;

/**
 * As `prepare`, then starts the sink stream and resets the frame counters.
 * Calling it again while started changes nothing; calling it while the sink
 * reconnects restarts the sink and keeps the counters.
 * @throws TypeError, RangeError or Error as `prepare`; Error when the stream does not start.
 */
export function start(config: CameraConfiguration): void;

/**
 * Hands one frame to the camera. At most one frame is in flight: a frame
 * that arrives while the previous one has not been taken is dropped and
 * counted, never queued. Frames pushed while stopped are dropped silently.
 * @throws TypeError when a property is missing or `data` is not an ArrayBuffer.
 * @throws RangeError when started and the frame is not 1280x720 BGRA at 30 fps.
 * @throws Error when a frame cannot be made or enqueued.
 */
export function pushFrame(frame: CameraFrame): void;

/**
 * Stops the sink stream; the connection stays open and the counters keep their values.
 * @throws Error when the stream does not stop.
 */
export function stop(): void;

/** Stops the stream if needed and closes the connection to the camera. Never throws. */
export function cleanup(): void;
